/*
 * Tests the install orchestration at two levels: the pure rules (summary JSON, manifest address
 * rewriting, free-space arithmetic) on their own, and the whole operation against an in-process
 * HTTP server. The OrchestrateFlow fixture serves the channel record, signed manifests, chunks and
 * patches from maps guarded by a mutex. Each test first fills those maps and flags (usually
 * through publish), then calls install(), and finally inspects the result, the game folder, the
 * saved settings file and the recorded progress phases. Failure cases check that nothing under the
 * game folder or the data folder was written.
 */
#include "install/orchestrate.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/settings.h"
#include "testing/signing.h"
#include "testing/test_builds.h"
#include "testing/test_server.h"
#include "testing/test_support.h"
#include "testing/tls.h"
#include "util/codec.h"
#include "util/json.h"
#include "util/sha256.h"

namespace tv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// --- Pure rules ----------------------------------------------------------------

TEST(SummaryJson, KeysSortedAndSecondsNullWhenNotFinite) {
  InstallSummary s{.build = "B2", .changed_files = 3, .downloaded_bytes = 10, .reused_bytes = 7, .seconds = 1.5};
  // write_sorted orders keys alphabetically, so this string pins both the camelCase key names and
  // the finite seconds written as a plain number.
  EXPECT_EQ(json::write_sorted(summary_json(s)),
            "{\n  \"build\": \"B2\",\n  \"changedFiles\": 3,\n  \"downloadedBytes\": 10,\n  \"reusedBytes\": 7,\n"
            "  \"seconds\": 1.5\n}");
  // Both infinity and NaN must come out as JSON null rather than an unparsable token.
  for (double d : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    s.seconds = d;
    EXPECT_TRUE(summary_json(s).find("seconds")->is_null());
  }
}

// The cases cover an occurrence repeated in the query string, a request for the channel's own
// build (a no-op), an address without "/manifests/", a case-different build, "B22", and two
// back-to-back occurrences. "B22" is untouched because the pattern includes ".json".
TEST(Orchestrate, RewriteManifestAddress) {
  struct Case {
    std::string_view address, channel_build, requested, want;
  };
  const Case cases[] = {
      {"https://c/x/manifests/B2.json", "B2", "B1", "https://c/x/manifests/B1.json"},
      {"https://c/manifests/B2.json?t=/manifests/B2.json", "B2", "B1", "https://c/manifests/B1.json?t=/manifests/B1.json"},
      {"https://c/manifests/B2.json", "B2", "B2", "https://c/manifests/B2.json"},
      {"https://c/builds/B2.json", "B2", "B1", "https://c/builds/B2.json"},
      {"https://c/manifests/b2.json", "B2", "B1", "https://c/manifests/b2.json"},
      {"https://c/manifests/B22.json", "B2", "B1", "https://c/manifests/B22.json"},
      {"/manifests/aa.json/manifests/aa.json", "aa", "b", "/manifests/b.json/manifests/b.json"},
  };
  // The address is streamed with each failure so the failing case is named.
  for (const Case& c : cases)
    EXPECT_EQ(rewrite_manifest_address(c.address, c.channel_build, c.requested), c.want) << c.address;
}

// Only the sizes matter to the free-space rule, so the paths are just f0, f1, ... to keep them
// distinct.
Manifest manifest_of_sizes(std::initializer_list<std::uint64_t> sizes) {
  Manifest m;
  int i = 0;
  for (std::uint64_t s : sizes) m.files.push_back(ManifestFile{.path = "f" + std::to_string(i++), .size = s});
  return m;
}

// ten_gb totals 10e9 bytes. With no installed manifest all of it is missing, so the need is 10e9 +
// 10e9/10 + 512 MiB. The message figure is (10e9 + 1e9) / 1e9 + 1 = 12.
TEST(Orchestrate, FreeSpaceRule) {
  constexpr std::uint64_t kMiB512 = 536'870'912;
  InstallIndex empty;
  Manifest ten_gb = manifest_of_sizes({4'000'000'000, 6'000'000'000});
  EXPECT_EQ(free_space_needed(ten_gb, empty), 10'000'000'000 + 1'000'000'000 + kMiB512);
  EXPECT_EQ(free_space_message_gb(10'000'000'000), 12u);

  // The same build already installed leaves 0 bytes missing; only the tenth and the 512 MiB
  // remain.
  InstallIndex same;
  same.manifest = ten_gb;
  EXPECT_EQ(free_space_needed(ten_gb, same), 1'000'000'000 + kMiB512);

  // An installed build larger than the new one clamps the missing bytes to 0 instead of wrapping
  // below zero.
  InstallIndex bigger;
  bigger.manifest = manifest_of_sizes({20'000'000'000});
  EXPECT_EQ(free_space_needed(ten_gb, bigger), 1'000'000'000 + kMiB512);

  // 10e9 total minus 3e9 installed leaves 7e9 missing.
  InstallIndex smaller;
  smaller.manifest = manifest_of_sizes({3'000'000'000});
  EXPECT_EQ(free_space_needed(ten_gb, smaller), 7'000'000'000 + 1'000'000'000 + kMiB512);

  EXPECT_EQ(free_space_needed(Manifest{}, empty), kMiB512);
  EXPECT_EQ(free_space_message_gb(0), 1u);
  // 909'090'910 + 90'909'091 = 1'000'000'001, which divides to 1, plus 1 gives 2: the integer
  // rounding up by one billion.
  EXPECT_EQ(free_space_message_gb(909'090'910), 2u);
}

// --- The whole operation against an in-process server ---------------------------

using engine_testing::compress;

// Signs with the development manifest key, which the dev build trusts; a
// corrupt signature is one over other text.
std::string sign_envelope(const std::string& payload_json, bool corrupt_signature = false) {
  const testing::Signer signer = testing::Signer::development_key();
  Envelope e = signer.envelope(payload_json);
  // The signature is genuine but made over payload + "x", so it stays well-formed and only
  // verification can reject it.
  if (corrupt_signature) e.sig = base64url_encode(signer.sign(e.payload + "x"));
  return json::write_compact(to_json(e));
}

// The handlers run on server threads, so every member they read or write is touched under mu_.
class OrchestrateFlow : public ::testing::Test {
 public:
  void SetUp() override {
    // Only the "release" channel exists; any other name gets a 404 whose error body carries the
    // message the "unknown channel" case expects. The manifest address defaults to this server's
    // content path for channel_build_, and the digest to that of the served envelope, unless a
    // test overrides them.
    server_.server.Get(R"(/v1/launcher/channels/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++channel_requests_;
      if (req.matches[1] != "release") {
        res.status = 404;
        res.set_content(R"({"error":{"code":"not_found","message":"No such channel."}})", "application/json");
        return;
      }
      res.set_content(json::write_compact(json::Value::object({
                          {"channel", "release"},
                          {"build", channel_build_},
                          {"manifest", manifest_address_.empty() ? content() + "/manifests/" + channel_build_ + ".json"
                                                                 : manifest_address_},
                          {"manifestSha256", announced_digest_ ? *announced_digest_ : sha256_hex(envelopes_[channel_build_])},
                          {"totalBytes", 1},
                          {"dlToken", "dl-1"},
                          {"dlTokenExpires", 0},
                      })),
                      "application/json");
    });
    server_.server.Get(R"(/content/manifests/(.+)\.json)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // Records which build name was fetched, so a test can prove the address was rewritten.
      manifest_requests_.push_back(req.matches[1]);
      // A wrong token or a forced 403 both answer 403, which the "token refused" case expects to
      // surface as ErrorKind::DownloadExpired.
      if (req.get_header_value("Authorization") != "Bearer dl-1" || manifest_status_ == 403) return void(res.status = 403);
      if (manifest_status_ != 200) return void(res.status = manifest_status_);
      auto it = envelopes_.find(req.matches[1]);
      if (it == envelopes_.end()) return void(res.status = 404);
      // The response announces the full length, then the provider blocks the server, so the client
      // receives headers and no body until its stall timeout.
      if (manifest_stalls_) {
        // The head, then nothing.
        res.set_content_provider(it->second.size(), "application/json", [this](size_t, size_t, httplib::DataSink&) {
          server_.hang();
          return false;
        });
        return;
      }
      res.set_content(it->second, "application/json");
    });
    // "../" matches a two-character directory level before the hash; only the hash is used as the
    // key.
    server_.server.Get(R"(/content/chunks/../(.+)\.zst)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (req.get_header_value("Authorization") != "Bearer dl-1") return void(res.status = 403);
      auto it = chunks_.find(req.matches[1]);
      if (it == chunks_.end()) return void(res.status = 404);
      res.set_content(it->second, "application/octet-stream");
    });
    server_.server.Get(R"(/content/patches/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // Every request is counted, including refused ones; "first" means the first since a test
      // reset the counter.
      ++patch_requests_;
      if (req.get_header_value("Authorization") != "Bearer dl-1") return void(res.status = 403);
      auto it = patches_.find(req.matches[1]);
      if (it == patches_.end()) return void(res.status = 404);
      const bool first = patch_requests_ == 1;
      if (patch_mode_ == "500-once" && first) return void(res.status = 500);
      if (patch_mode_ == "cut-always" || (patch_mode_ == "cut-once" && first)) {
        // Announces the whole body and sends half of it.
        res.set_content_provider(it->second.size(), "application/octet-stream",
                                 [body = it->second](size_t offset, size_t, httplib::DataSink& sink) {
                                   // After half the body is written, the next call has a nonzero
                                   // offset and ends the response short of its announced length.
                                   if (offset > 0) return false;
                                   sink.write(body.data(), body.size() / 2);
                                   return true;
                                 });
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Routes are registered before start so no request sees a partial route table.
    server_.start();

    // The game folder is tmp_/game; game_untouched relies on this exact path.
    settings_.install_dir = tmp_ / "game";
    api_ = testing::test_client(server_.base());
  }

  std::string content() const { return server_.base() + "/content"; }

  // Publishes a build whose files hold the given contents, each one chunk.
  Manifest publish(const std::string& build, std::map<std::string, std::string> files,
                   std::optional<std::string> envelope_override = std::nullopt) {
    // Each non-empty file becomes a single chunk keyed by its SHA-256 and stored compressed in
    // chunks_. Empty files get no chunk at all.
    Manifest m;
    m.format = "thornvale-manifest";
    m.v = 1;
    m.build = build;
    m.commit = "c";
    m.flavour = "f";
    for (const auto& [path, bytes] : files) {
      ManifestFile f{.path = path, .size = bytes.size(), .sha256 = sha256_hex(bytes)};
      if (!bytes.empty()) {
        f.chunks.push_back({sha256_hex(bytes), bytes.size()});
        chunks_[sha256_hex(bytes)] = compress(bytes);
      }
      m.files.push_back(std::move(f));
    }
    // An override serves arbitrary envelope text while the chunks are still published.
    envelopes_[build] = envelope_override ? *envelope_override : sign_envelope(write_manifest(m));
    return m;
  }

  Result<InstallSummary> install(std::optional<std::string> requested = std::nullopt) {
    // Verification is always off here. The progress callback keeps only phase names, in order.
    return install_channel_build(api_, settings_, data_dir_, requested, false, control_, [this](const InstallProgress& p) {
      phases_.push_back(std::string(phase_name(p.phase)));
    }, hooks_);
  }

  std::filesystem::path game() const { return tmp_ / "game"; }
  bool game_untouched() const { return !std::filesystem::exists(game()); }
  // The settings file only appears once write_settings succeeds, so its absence means nothing was
  // saved.
  bool settings_unsaved() const { return !std::filesystem::exists(tmp_ / "data" / "launcher-settings.json"); }

  TempDir tmp_;
  testing::TestServer server_;
  // tmp_ is declared earlier, so it is constructed before this initializer reads it.
  std::filesystem::path data_dir_ = tmp_ / "data";
  Settings settings_;
  ApiClient api_;
  std::shared_ptr<InstallControl> control_ = std::make_shared<InstallControl>();
  OrchestrationHooks hooks_;
  std::vector<std::string> phases_;

  std::mutex mu_;
  // The build the channel record announces; the patch test switches it between builds.
  std::string channel_build_ = "B1";
  std::string manifest_address_;
  std::optional<std::string> announced_digest_;
  int manifest_status_ = 200;
  bool manifest_stalls_ = false;
  std::map<std::string, std::string> envelopes_;
  std::map<std::string, std::string> chunks_;
  int channel_requests_ = 0;
  std::vector<std::string> manifest_requests_;
  std::map<std::string, std::string> patches_;
  // How patches are served: "ok", "500-once", "cut-once" or "cut-always"
  // (the body cut short halfway).
  std::string patch_mode_ = "ok";
  int patch_requests_ = 0;
};

// The tests expect the prerequisite runner to be called with this path, resolved under the game
// folder.
const std::string kInstaller = "Engine/Extras/Redist/en-us/UEPrereqSetup_x64.exe";

TEST_F(OrchestrateFlow, InstallsRecordsAndRunsPrerequisites) {
  publish("B1", {{"Thornvale.exe", "game"}, {"data/pak0", "pak zero"}, {kInstaller, "setup"}, {"empty", ""}});
  settings_.bandwidth_limit = 50'000'000;
  std::vector<std::filesystem::path> ran;
  hooks_.prereq_runner = [&](const std::filesystem::path& p, const std::vector<std::string>&) -> Result<int> {
    ran.push_back(p);
    // The runner reports failure, yet install() must still succeed.
    return 1;  // a failed run is ignored
  };
  auto r = install();
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->build, "B1");
  EXPECT_EQ(read_file(game() / "data" / "pak0"), "pak zero");
  // The bandwidth limit from settings must reach the shared control before the engine runs.
  EXPECT_EQ(control_->bandwidth_limit.load(), 50'000'000u);
  EXPECT_EQ(ran, (std::vector<std::filesystem::path>{game() / "Engine" / "Extras" / "Redist" / "en-us" /
                                                     "UEPrereqSetup_x64.exe"}));
  // After a failed prerequisites run, no done-marker may be left, so the next install runs the
  // prerequisites again.
  EXPECT_FALSE(std::filesystem::exists(game() / ".prereqs-done"));
  EXPECT_EQ(load_install_index(game()).build, "B1");
  Settings saved = read_settings(data_dir_);
  EXPECT_EQ(saved.installed_build, "B1");
  EXPECT_EQ(saved.installed_channel, "release");
  EXPECT_EQ(saved.install_dir, game());
  ASSERT_FALSE(phases_.empty());
  EXPECT_EQ(phases_.back(), "finishing");
}

TEST_F(OrchestrateFlow, RequestedBuildRewritesTheAddressAndSkipsTheDigest) {
  publish("B0", {{"Thornvale.exe", "old game"}});
  publish("B1", {{"Thornvale.exe", "new game"}});
  // An all-zero announced digest would fail the comparison, so success shows that a requested
  // build skips it.
  announced_digest_ = std::string(64, '0');  // would fail the comparison
  auto r = install("B0");
  ASSERT_TRUE(r) << r.error().report();
  // Only B0 was fetched, showing the channel's "/manifests/B1.json" was rewritten.
  EXPECT_EQ(manifest_requests_, (std::vector<std::string>{"B0"}));
  EXPECT_EQ(read_file(game() / "Thornvale.exe"), "old game");
  EXPECT_EQ(read_settings(data_dir_).installed_build, "B0");
}

TEST_F(OrchestrateFlow, FailuresBeforeTheEngineChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(OrchestrateFlow&)> arrange;
    std::optional<std::string> requested;
    std::string message;
    std::optional<ErrorKind> kind;
  };
  const std::string addr_prefix = content() + "/manifests/";
  // Each case arranges one failure that must stop the install before the engine starts, with the
  // exact outer message expected.
  std::vector<Case> cases = {
      {"unknown channel", [](OrchestrateFlow& t) { t.settings_.channel = "nope"; }, {}, "No such channel."},
      {"token refused", [](OrchestrateFlow& t) { t.manifest_status_ = 403; }, {}, "the download token expired",
       ErrorKind::DownloadExpired},
      {"manifest missing", [](OrchestrateFlow& t) { t.manifest_status_ = 404; }, {},
       "download " + addr_prefix + "B1.json failed: HTTP 404 Not Found"},
      {"digest differs",
       [](OrchestrateFlow& t) { t.announced_digest_ = std::string(64, 'f'); }, {},
       "the build manifest did not match what the server announced"},
      {"digest in upper case",
       [](OrchestrateFlow& t) {
         // sha256_hex gives lowercase hex and the comparison is exact, so an uppercase
         // announcement counts as a mismatch.
         std::string d = sha256_hex(t.envelopes_["B1"]);
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         t.announced_digest_ = d;
       },
       {}, "the build manifest did not match what the server announced"},
      {"bad signature",
       [](OrchestrateFlow& t) {
         t.publish("B1", {{"a", "b"}}, sign_envelope(R"({"format":"thornvale-manifest"})", true));
       },
       {}, "signature does not match"},
      {"wrong build",
       [](OrchestrateFlow& t) {
         // The envelope is validly signed but names B9, so only the build check can reject it.
         Manifest m = t.publish("B1", {{"a", "b"}});
         m.build = "B9";
         t.envelopes_["B1"] = sign_envelope(write_manifest(m));
       },
       {}, "the manifest is for B9 but the channel offers B1"},
      {"address without the template",
       [](OrchestrateFlow& t) {
         // The channel address lacks "/manifests/B1.json", so the rewrite leaves it alone; the B1
         // manifest is fetched and the requested-build check catches it.
         t.manifest_address_ = t.content() + "/manifests/current.json";
         t.envelopes_["current"] = t.envelopes_["B1"];
       },
       "B0", "the manifest is for B1, not B0"},
      {"not enough space",
       [](OrchestrateFlow& t) { t.hooks_.free_space = [](auto&) -> Result<std::uint64_t> { return 1000; }; }, {},
       "not enough free space on " + game().string() + " (need about 1 GB)"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same state: a freshly published B1 and default flags, channel and
    // hooks.
    envelopes_.clear();
    chunks_.clear();
    publish("B1", {{"Thornvale.exe", "game"}});
    manifest_status_ = 200;
    announced_digest_.reset();
    manifest_address_.clear();
    settings_.channel = "release";
    hooks_ = {};
    c.arrange(*this);
    auto r = install(c.requested);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message) << r.error().report();
    if (c.kind) {
      EXPECT_EQ(r.error().kind(), *c.kind);
    }
    // Every case must leave no game folder, no settings file and no progress report.
    EXPECT_TRUE(game_untouched());
    EXPECT_TRUE(settings_unsaved());
    EXPECT_TRUE(phases_.empty());
  }
}

// A content server that the manifest's download does not reach (refused,
// over TLS or not, or silent) is named as a failed object download names
// it, with the HTTP client's text below, and the error stays a network
// failure; nothing changes.
TEST_F(OrchestrateFlow, AManifestServerNotReachedIsNamed) {
  struct Case {
    std::string name;
    std::string origin;  // where the manifest is
    ApiClient api;
    std::string cause;  // part of the HTTP client's text
  };
  std::vector<Case> cases;
  // The server is started and then destroyed at the end of this block, so its address refuses
  // connections.
  std::string gone;
  {
    testing::TestServer s;
    s.start();
    gone = s.base();
  }
  cases.push_back({"connection refused", gone, api_, "Couldn't connect to server"});
  // Only the manifest route stalls. The client in this case gives up after 300 ms without data.
  manifest_stalls_ = true;
  cases.push_back({"silent after the head", server_.base(),
                   ApiClient{server_.base(), std::nullopt,
                             HttpClient::create({.stall_timeout = std::chrono::milliseconds(300)}),
                             Environment::production},
                   "no data from the server for 0.3 s"});
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  // The TLS servers are kept alive in this vector until the loop has used them.
  std::vector<std::unique_ptr<testing::TlsServer>> tls;
  for (const testing::TlsRefusal& refusal : testing::kTlsRefusals) {
    const auto& s = tls.emplace_back(std::make_unique<testing::TlsServer>(refusal.alt_name));
    s->start();
    // A refusal marked trusted gives the client the server's certificate; otherwise the client
    // trusts nothing extra.
    cases.push_back({refusal.name, s->base(),
                     testing::test_client_trusting(server_.base(), refusal.trusted ? s->pem.cert : ""),
                     refusal.cause});
  }
#endif
  publish("B1", {{"Thornvale.exe", "game"}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The channel record still comes from server_; only the manifest points at the case's origin.
    manifest_address_ = c.origin + "/content/manifests/B1.json";
    api_ = c.api;
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Network)) << r.error().report();
    // The outermost error names the origin; the next one down must contain the HTTP client's own
    // text.
    EXPECT_THAT(r.error().chain(), ElementsAre("can't reach the content server " + c.origin, HasSubstr(c.cause)));
    EXPECT_TRUE(game_untouched());
    EXPECT_TRUE(settings_unsaved());
  }
}

// Sizes that a signed manifest may claim but no machine can hold: the
// install ends with an error, before anything of that size is allocated.
TEST_F(OrchestrateFlow, ImpossibleSizesAreRefusedWithoutAborting) {
  const std::string h1(64, '1'), h2(64, '2');
  constexpr std::uint64_t k2To62 = std::uint64_t{1} << 62, k1TiB = std::uint64_t{1} << 40;
  struct Case {
    std::string name;
    std::vector<ManifestFile> files;
    std::uint64_t free;
    std::string message;
    bool in_chunk_store = false;
  };
  // Two files of 2^63 saturate the total to UINT64_MAX. UINT64_MAX / 1e9 = 18446744073, plus 1
  // gives the message figure, and 1e18 free bytes fall short.
  const std::vector<Case> cases = {
      // 2^63 + 2^63 wraps to 0, which would pass any free space.
      {"two files of 2^63 bytes",
       {{.path = "a", .size = 2 * k2To62, .sha256 = h1, .chunks = {{h1, k2To62}, {h2, k2To62}}},
        {.path = "b", .size = 2 * k2To62, .sha256 = h2, .chunks = {{h2, k2To62}, {h1, k2To62}}}},
       1'000'000'000'000'000,
       "not enough free space on " + game().string() + " (need about 18446744074 GB)"},
      {"a chunk of 1 TiB",
       {{.path = "big", .size = k1TiB, .sha256 = h1, .chunks = {{h1, k1TiB}}}},
       UINT64_MAX,
       "chunk " + h1 + " is too large to install: 1099511627776 bytes, more than 268435456"},
      {"a chunk of 1 TiB found in the chunk store",
       {{.path = "big", .size = k1TiB, .sha256 = h1, .chunks = {{h1, k1TiB}}}},
       UINT64_MAX,
       "chunk " + h1 + " is too large to install: 1099511627776 bytes, more than 268435456",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m{.format = "thornvale-manifest", .v = 1, .build = "B1", .commit = "c", .flavour = "f", .files = c.files};
    envelopes_["B1"] = sign_envelope(write_manifest(m));
    // The chunks exist, so only the sizes can stop the install.
    chunks_[h1] = chunks_[h2] = compress("tiny");
    hooks_.free_space = [free = c.free](auto&) -> Result<std::uint64_t> { return free; };
    std::filesystem::remove_all(game());
    // The oversized chunk is already present locally and must still be refused by its declared
    // size.
    if (c.in_chunk_store) write_file(chunks_dir(game()) / h1, "tiny");
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().report(), c.message);
    EXPECT_TRUE(settings_unsaved());
  }
}

// Game content may not land in the launcher's own folder, where it would
// replace the install index or the journal; a folder of that name deeper in
// the game, or a name that only begins like it, is the game's own.
TEST_F(OrchestrateFlow, LauncherFolderInAManifestIsUnsafe) {
  // The refused spellings are a plain path, "./" and ".//" prefixes, a case-different folder name,
  // and the bare folder itself.
  for (std::string path : {".thornvale/install.json", "./.thornvale/swap-journal.json", ".//.thornvale/chunks/x",
                           ".Thornvale/install.json", ".thornvale"}) {
    SCOPED_TRACE(path);
    envelopes_.clear();
    // The content mimics an install index, so landing there would overwrite the launcher's record.
    publish("B1", {{"Thornvale.exe", "game"}, {path, R"({"build":"B0","files":{}})"}});
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().report(), "unsafe path in manifest: " + path);
    EXPECT_TRUE(game_untouched());
  }
  // A same-named folder deeper in the game, a name that only begins like the launcher folder, and
  // a "./" prefix must all install.
  publish("B1", {{"data/.thornvale/x", "deep"}, {".thornvale-extras/y", "beside"}, {"./z", "z"}});
  auto r = install();
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(read_file(game() / "data" / ".thornvale" / "x"), "deep");
  EXPECT_EQ(read_file(game() / ".thornvale-extras" / "y"), "beside");
  EXPECT_EQ(load_install_index(game()).build, "B1");
}

// A patch many times what the HTTP client reads ahead is written to a file as
// it arrives, checked and applied; a body cut short is fetched again after
// the fetcher's waits, and one that never arrives whole ends the install as
// any failed fetch does. Either way its file is gone.
TEST_F(OrchestrateFlow, APatchArrivesInAFile) {
  using std::chrono::milliseconds;
  struct Case {
    std::string mode;
    int requests;
    std::vector<milliseconds> waits;
  };
  // The requests count the attempts; the waits between them double from 500 ms. "cut-always" gives
  // up after four attempts.
  const std::vector<Case> cases = {
      {"ok", 1, {}},
      {"500-once", 2, {milliseconds(500)}},
      {"cut-once", 2, {milliseconds(500)}},
      {"cut-always", 4, {milliseconds(500), milliseconds(1000), milliseconds(2000)}},
  };
  const std::string old_data = testing::random_bytes(2'000'000, 1);
  // The new data inserts 1.5 MB of fresh bytes in the middle, so the patch is large yet much
  // smaller than the new file.
  const std::string new_data = old_data.substr(0, 1'000'000) + testing::random_bytes(1'500'000, 2) + old_data.substr(1'000'000);
  const std::string patch = engine_testing::compress_patch(old_data, new_data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove_all(game());
    channel_build_ = "B1";
    publish("B1", {{"data.bin", old_data}});
    // B1 is installed first so that B2's patch, which starts from B1, applies.
    ASSERT_TRUE(install());

    Manifest m = publish("B2", {{"data.bin", new_data}});
    m.files[0].patches.push_back({"B1", "patches/data", patch.size(), sha256_hex(patch)});
    envelopes_["B2"] = sign_envelope(write_manifest(m));
    patches_["data"] = patch;
    channel_build_ = "B2";
    patch_mode_ = c.mode;
    patch_requests_ = 0;
    phases_.clear();
    // A wait between attempts passes in short steps (a cancel ends it at
    // once): the steps between two requests make one wait.
    std::vector<milliseconds> waits;
    int requests_at_last_wait = -1;
    // A new wait begins whenever a request has arrived since the last sleep step; the steps in
    // between are summed into it.
    hooks_.engine.clock.sleep = [&](std::chrono::nanoseconds d) {
      if (patch_requests_ != requests_at_last_wait) waits.emplace_back(0);
      requests_at_last_wait = patch_requests_;
      waits.back() += std::chrono::duration_cast<milliseconds>(d);
    };

    auto r = install();
    EXPECT_EQ(patch_requests_, c.requests);
    EXPECT_EQ(waits, c.waits);
    if (c.mode == "cut-always") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrorKind::Network)) << r.error().report();
      // After a failed patch the old file stays and no partial download remains in the chunk
      // store.
      EXPECT_EQ(read_file(game() / "data.bin"), old_data);
      EXPECT_TRUE(engine_testing::chunk_store_leftovers(game()).empty());
    } else {
      ASSERT_TRUE(r) << r.error().report();
      EXPECT_EQ(read_file(game() / "data.bin"), new_data);
      // All downloaded bytes are the patch itself; no chunk was fetched.
      EXPECT_EQ(r->downloaded_bytes, patch.size());
      // Taken from the patch alone, and the chunk store is gone.
      EXPECT_EQ(std::count(phases_.begin(), phases_.end(), "downloading"), 0);
      EXPECT_FALSE(std::filesystem::exists(chunks_dir(game())));
    }
  }
}

TEST_F(OrchestrateFlow, UnreadableEnvelopeEndsWithTheReadersError) {
  // The announced digest is that of this text, so it passes the digest check and fails in the
  // envelope reader, whose own message must surface.
  envelopes_["B1"] = "{\"format\":\"thornvale-signed-manifest\"}";
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message(), "the build manifest did not match what the server announced");
  EXPECT_TRUE(game_untouched());
}

TEST_F(OrchestrateFlow, UnmeasurableSpacePasses) {
  publish("B1", {{"Thornvale.exe", "game"}});
  // A failed measurement counts as unlimited free space.
  hooks_.free_space = [](auto&) -> Result<std::uint64_t> { return fail("no volume"); };
  ASSERT_TRUE(install());
}

TEST_F(OrchestrateFlow, CancelledEngineLeavesTheSettingsAlone) {
  publish("B1", {{"Thornvale.exe", "game"}});
  // Cancelled before the engine starts, the install must neither save settings nor record the
  // build in memory.
  control_->cancelled = true;
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cancelled");
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
  EXPECT_TRUE(settings_unsaved());
  EXPECT_FALSE(settings_.installed_build);
}

TEST_F(OrchestrateFlow, SettingsSaveFailureAfterAnInstall) {
  publish("B1", {{"Thornvale.exe", "game"}});
  // A file sits where the data folder's parent should be, so creating the folder fails with
  // ENOTDIR after the engine has finished.
  write_file(tmp_ / "blocker", "a file where the data folder's parent should be");
  data_dir_ = tmp_ / "blocker" / "data";
  int prereq_runs = 0;
  write_file(game() / kInstaller, "");
  hooks_.prereq_runner = [&](auto&, auto&) -> Result<int> { ++prereq_runs; return 0; };
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "create " + (tmp_ / "blocker" / "data").string() + ": " + std::strerror(ENOTDIR));
  EXPECT_EQ(load_install_index(game()).build, "B1");
  // The failed save returns before the prerequisites step, so the runner is never called.
  EXPECT_EQ(prereq_runs, 0);
}

}  // namespace
}  // namespace tv
