// Unit checks of the reference server's parts whose faults the smoke test
// would only show indirectly: the minisign format, patches, the sign-in
// rules and the config reading.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>

#include "common.h"
#include "config.h"
#include "install/manifest.h"
#include "make_build.h"
#include "signin.h"
#include "signing.h"
#include "testing/test_support.h"
#include "util/sha256.h"
#include "zstd_objects.h"

namespace tv::devserver {
namespace {

std::filesystem::path keys() { return testing::source_dir() / "tools/devserver/keys"; }

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::string s = testing::random_bytes(n, seed);
  return Bytes(s.begin(), s.end());
}

bool ed25519_verify(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> msg,
                    std::span<const std::uint8_t> sig) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return key && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
  EXPECT_EQ(at, text.size()) << "every line ends with a line feed";
  return out;
}

// The signature must verify with the public key the launcher carries (the
// minisign public-key file, base64), as an updater checks it.
TEST(Minisign, SignatureVerifiesWithTheDevPublicKey) {
  auto signer = Signer::load_pem(keys() / "updater-dev.pem");
  ASSERT_TRUE(signer) << signer.error().report();
  auto id = parse_key_id(testing::read_file(keys() / "updater-dev.keyid"));
  ASSERT_TRUE(id) << id.error().report();

  auto pub_file = base64_decode(testing::read_file(keys() / "updater-dev.pub").substr(0, 152));
  ASSERT_TRUE(pub_file);
  const auto pub_lines = lines_of(std::string(pub_file->begin(), pub_file->end()));
  ASSERT_EQ(pub_lines.size(), 2u);
  auto pub = base64_decode(pub_lines[1]);
  ASSERT_TRUE(pub && pub->size() == 42);
  const std::span<const std::uint8_t> pk(pub->data() + 10, 32);

  const Bytes data = random_bytes(10'000, 1);
  const std::string comment = "timestamp:1700000000\tfile:setup.exe";
  const auto sig_lines = lines_of(minisign_sign(*signer, *id, data, comment));
  ASSERT_EQ(sig_lines.size(), 4u);
  EXPECT_TRUE(sig_lines[0].starts_with("untrusted comment: "));
  EXPECT_EQ(sig_lines[2], "trusted comment: " + comment);

  auto sig = base64_decode(sig_lines[1]);
  ASSERT_TRUE(sig && sig->size() == 74);
  EXPECT_EQ(std::string(sig->begin(), sig->begin() + 2), "ED");
  EXPECT_TRUE(std::equal(sig->begin() + 2, sig->begin() + 10, pub->begin() + 2)) << "key id of the public key";
  const std::span<const std::uint8_t> s(sig->data() + 10, 64);
  EXPECT_TRUE(ed25519_verify(pk, blake2b512(data), s));
  Bytes other = data;
  other[5000] ^= 1;
  EXPECT_FALSE(ed25519_verify(pk, blake2b512(other), s));

  auto global = base64_decode(sig_lines[3]);
  ASSERT_TRUE(global && global->size() == 64);
  Bytes signed_part(s.begin(), s.end());
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  EXPECT_TRUE(ed25519_verify(pk, signed_part, *global));
}

TEST(Patches, RebuildTheNewFileFromTheOldOneAndStaySmall) {
  const Bytes before = random_bytes(3'000'000, 2);
  Bytes now = before;
  now.erase(now.begin() + 1'000'000, now.begin() + 1'000'100);
  const Bytes inserted = random_bytes(5'000, 3);
  now.insert(now.begin() + 2'000'000, inserted.begin(), inserted.end());
  Compressor zstd;
  auto patch = zstd.compress_patch(before, now, 9);
  ASSERT_TRUE(patch) << patch.error().report();
  EXPECT_LT(patch->size(), 20'000u);
  auto rebuilt = apply_patch(before, as_bytes(*patch));
  ASSERT_TRUE(rebuilt) << rebuilt.error().report();
  EXPECT_TRUE(*rebuilt == now);

  auto cut = apply_patch(before, as_bytes(*patch).first(patch->size() / 2));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "incomplete frame");
}

TEST(Patches, WindowCoversOldAndNewUpToTheLimit) {
  EXPECT_EQ(patch_window_log(0, 0), 10);
  EXPECT_EQ(patch_window_log(1 << 20, 1 << 20), 21);
  EXPECT_EQ(patch_window_log((1 << 20) + 1, 1 << 20), 22);
  EXPECT_EQ(patch_window_log(std::uint64_t{3} << 30, std::uint64_t{3} << 30), 31);
}

TEST(Signin, OnlyTheLauncherLoopbackCallbackIsAccepted) {
  for (const char* ok : {"http://127.0.0.1:1/callback", "http://127.0.0.1:5555/callback", "http://127.0.0.1:65535/callback"}) {
    EXPECT_TRUE(is_loopback_callback(ok)) << ok;
  }
  for (const char* bad : {"http://127.0.0.1:0/callback", "http://127.0.0.1:65536/callback", "http://127.0.0.1:/callback",
                          "http://127.0.0.1:080/callback", "http://localhost:5555/callback", "https://127.0.0.1:5555/callback",
                          "http://127.0.0.1:5555/callback?x=1", "http://127.0.0.1:5555/callback/", "http://127.0.0.1:55a5/callback",
                          "http://127.0.0.1:5555@evil.example/callback", "http://127.0.0.1.evil.example:5555/callback", ""}) {
    EXPECT_FALSE(is_loopback_callback(bad)) << bad;
  }
}

TEST(Signin, PkceS256) {
  // The worked example of the PKCE standard.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  EXPECT_TRUE(is_s256_challenge(challenge));
  EXPECT_TRUE(pkce_matches(verifier, challenge));
  EXPECT_FALSE(pkce_matches(verifier + "x", challenge));
  EXPECT_FALSE(pkce_matches(verifier.substr(0, 42), base64url_encode(sha256(as_bytes(verifier.substr(0, 42))))))
      << "too short to be a verifier";
  EXPECT_FALSE(is_s256_challenge(challenge.substr(1)));
  EXPECT_FALSE(is_s256_challenge(challenge.substr(1) + "="));
}

TEST(Config, EnvironmentValuesOverrideSharedOnesAndTyposAreErrors) {
  auto v = json::parse(R"({
    "store": "store",
    "accounts": [{"id": "a", "email": "a@example.com"}, {"id": "b", "email": "b@example.com"}],
    "faults": {"renewalFails": true},
    "environments": {
      "production": {"port": 0, "channels": [{"channel": "release", "build": "b1"}]},
      "staging": {"store": "/elsewhere", "signin": {"autoApprove": false, "account": "b"}, "faults": {}}
    }
  })");
  ASSERT_TRUE(v);
  auto c = parse_config(*v, "/base");
  ASSERT_TRUE(c) << c.error().report();
  ASSERT_EQ(c->environments.size(), 2u);
  const EnvironmentConfig& prod = c->environments[0];
  const EnvironmentConfig& stag = c->environments[1];
  EXPECT_EQ(prod.store, "/base/store");
  EXPECT_EQ(prod.port, 0);
  EXPECT_EQ(prod.signin.account, "a");
  EXPECT_EQ(prod.faults.channel_fail_after, 1u);
  EXPECT_EQ(stag.store, "/elsewhere");
  EXPECT_EQ(stag.port, 17200);
  EXPECT_FALSE(stag.signin.auto_approve);
  EXPECT_EQ(stag.signin.account, "b");
  EXPECT_FALSE(stag.faults.channel_fail_after);

  for (const char* bad : {
           R"({"store": "s", "environments": {"production": {"chanels": []}}})",
           R"({"store": "s", "environments": {"production": {"channels": [{"channel": "r", "build": "../up"}]}}})",
           R"({"store": "s", "signin": {"account": "nobody"}, "environments": {}})",
           R"({"store": "s", "faults": {"rules": [{"status": 500}]}, "environments": {}})",
           R"({"environments": {}})",
       }) {
    auto bv = json::parse(bad);
    ASSERT_TRUE(bv) << bad;
    EXPECT_FALSE(parse_config(*bv, "/base")) << bad;
  }
}

TEST(Config, TheFeedOffersTheInstallerAndTheLinuxExecutable) {
  auto v = json::parse(R"({"store": "s", "environments": {
    "production": {"update": {"version": "0.2.0", "artefact": "setup.exe", "linuxArtefact": "/bin/launcher"}},
    "staging": {"update": {"version": "0.3.0", "platform": "windows-arm64"}}}})");
  ASSERT_TRUE(v);
  auto c = parse_config(*v, "/base");
  ASSERT_TRUE(c) << c.error().report();
  const auto& prod = c->environments[0].update->artefacts;
  ASSERT_EQ(prod.size(), 2u);
  EXPECT_EQ(prod[0].platform, "windows-x86_64");
  EXPECT_EQ(prod[0].file, std::filesystem::path("/base/setup.exe"));
  EXPECT_EQ(prod[1].platform, "linux-x86_64");
  EXPECT_EQ(prod[1].file, std::filesystem::path("/bin/launcher"));
  const auto& stag = c->environments[1].update->artefacts;
  ASSERT_EQ(stag.size(), 2u);
  EXPECT_EQ(stag[0].platform, "windows-arm64");
  EXPECT_FALSE(stag[0].file);  // generated stand-ins
  EXPECT_FALSE(stag[1].file);

  // The Linux entry has its own key, so it cannot be named twice.
  auto bad = json::parse(R"({"store": "s", "environments": {
    "production": {"update": {"version": "0.2.0", "platform": "linux-x86_64"}}}})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(parse_config(*bad, "/base"));
}

TEST(MakeBuild, RefusesNamesThatCannotBeServedOrInstalled) {
  testing::TempDir dir;
  testing::write_file(dir / "src/ok.txt", "fine");
  BuildOptions o;
  o.src = dir / "src";
  o.store = dir / "store";
  o.key = keys() / "manifest-dev.pem";
  for (const char* id : {"", "../b", "a/b", ".hidden", "b 1"}) {
    o.build = id;
    EXPECT_FALSE(make_build(o)) << "build id [" << id << "]";
  }
  o.build = "b1";
  testing::write_file(dir / "src/C:drive", "x");
  auto r = make_build(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file name not allowed in a build: C:drive");
  EXPECT_FALSE(std::filesystem::exists(dir / "store/manifests/b1.json"));
}

TEST(MakeBuild, ManifestVerifiesAndEveryChunkIsStoredOnce) {
  testing::TempDir dir;
  const Bytes big = random_bytes(3'000'000, 4);
  testing::write_file(dir / "src/a.bin", std::string(big.begin(), big.end()));
  testing::write_file(dir / "src/sub/copy.bin", std::string(big.begin(), big.end()));
  testing::write_file(dir / "src/empty", "");
  BuildOptions o;
  o.src = dir / "src";
  o.store = dir / "store";
  o.build = "b1";
  o.key = keys() / "manifest-dev.pem";
  o.created = 1700000000;
  auto r = make_build(o);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->files, 3u);
  EXPECT_EQ(r->new_chunks * 2, r->chunks) << "the copy reuses every chunk";

  auto text = read_whole_file(o.store / r->manifest_key);
  ASSERT_TRUE(text);
  EXPECT_EQ(sha256_hex(*text), r->manifest_sha256);
  auto env = parse_envelope(*text);
  ASSERT_TRUE(env);
  auto m = verify_manifest(*env, testing::read_file(keys() / "manifest-dev.pub").substr(0, 44));
  ASSERT_TRUE(m) << m.error().report();
  ASSERT_EQ(m->files.size(), 3u);
  EXPECT_EQ(m->files[0].path, "a.bin");
  EXPECT_EQ(m->files[2].path, "sub/copy.bin");
  EXPECT_EQ(m->files[0].sha256, sha256_hex(big));
  EXPECT_EQ(m->created, 1700000000);
  for (const ManifestChunk& c : m->files[2].chunks) {
    auto object = read_whole_file(o.store / chunk_key(c.hash));
    ASSERT_TRUE(object) << c.hash;
    auto bytes = decompress_chunk(as_bytes(*object));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(sha256_hex(*bytes), c.hash);
  }
}

}  // namespace
}  // namespace tv::devserver
