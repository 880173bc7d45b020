// Signed manifests as the install reads them, with a key of the harness's
// own. An input whose first byte is even is an envelope document as the
// content server would send it; otherwise the rest is a manifest's JSON,
// which the harness signs, so that everything past the signature check is
// reached too. A manifest that verifies has only safe paths and chunks that
// add up, and writes back and reads again as the same manifest.
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "fuzz.h"
#include "install/manifest.h"
#include "util/codec.h"

namespace {

struct TestKey {
  EVP_PKEY* key = nullptr;
  std::string public_base64;

  TestKey() {
    std::uint8_t seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    std::uint8_t pub[32];
    std::size_t len = sizeof pub;
    if (!key || EVP_PKEY_get_raw_public_key(key, pub, &len) != 1) std::abort();
    public_base64 = tv::base64_encode({pub, len});
  }

  std::string sign(std::string_view text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::uint8_t sig[64];
    std::size_t len = sizeof sig;
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) != 1)
      std::abort();
    return tv::base64url_encode({sig, len});
  }
};

const TestKey& test_key() {
  static const TestKey key;
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = tv::fuzz::as_text(data + 1, size - 1);
  tv::Envelope envelope;
  if (data[0] % 2 == 0) {
    auto read = tv::parse_envelope(rest);
    if (!read) return 0;
    envelope = std::move(*read);
  } else {
    envelope.format = std::string(tv::kEnvelopeFormat);
    envelope.kid = "fuzz";
    envelope.payload = tv::base64url_encode(tv::as_bytes(rest));
    envelope.sig = test_key().sign(envelope.payload);
  }
  auto manifest = tv::verify_manifest(envelope, test_key().public_base64);
  if (!manifest) return 0;
  for (const tv::ManifestFile& f : manifest->files) {
    TV_FUZZ_CHECK(tv::is_safe_manifest_path(f.path));
    std::uint64_t sum = 0;
    for (const tv::ManifestChunk& c : f.chunks) sum += c.size;
    TV_FUZZ_CHECK(sum == f.size);
  }
  auto back = tv::parse_manifest(tv::write_manifest(*manifest));
  TV_FUZZ_CHECK(back && *back == *manifest);
  return 0;
}
