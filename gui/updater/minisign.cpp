#include "updater/minisign.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "util/codec.h"

namespace tv::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kNotASignature = "the launcher update's signature is not a minisign signature";

// The lines of a text whose every line ends with a line feed; the last one
// may lack it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Result<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != out.size())
    return fail("BLAKE2b-512 is not available");
  return out;
}

std::unexpected<Error> not_a_signature(std::string cause) {
  return fail(Error(std::move(cause)).context(std::string(kNotASignature)));
}

}  // namespace

std::string key_id_text(std::span<const std::uint8_t, 8> key_id) {
  std::uint64_t v = 0;
  for (std::size_t i = key_id.size(); i-- > 0;) v = v << 8 | key_id[i];
  return fmt::format("{:X}", v);
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text) {
  auto bad = [](std::string cause) {
    return fail(Error(std::move(cause)).context("the launcher's update key is not a minisign public key"));
  };
  if (base64_text.empty()) return bad("no update key was built in");
  auto file = base64_decode(base64_text);
  if (!file) return bad("it is not standard base64");
  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return bad("it is not a comment line followed by a key line");
  }
  auto key_line = base64_decode(lines[1]);
  if (!key_line || key_line->size() != 42) return bad("its key line is not 42 bytes of base64");
  if ((*key_line)[0] != 'E' || (*key_line)[1] != 'd') return bad("its key is not an Ed25519 key");
  MinisignPublicKey key;
  std::copy_n(key_line->begin() + 2, 8, key.key_id.begin());
  std::copy_n(key_line->begin() + 10, 32, key.key.begin());
  return key;
}

Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                             std::span<const std::uint8_t> data) {
  const std::vector<std::string_view> lines = lines_of(signature_file);
  if (lines.size() != 4) return not_a_signature("it does not have four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return not_a_signature("its first line is not an untrusted comment");
  if (!lines[2].starts_with(kTrustedPrefix)) return not_a_signature("its third line is not a trusted comment");
  auto sig_line = base64_decode(lines[1]);
  if (!sig_line || sig_line->size() != 74) return not_a_signature("its signature line is not 74 bytes of base64");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return not_a_signature("its global signature is not 64 bytes of base64");

  const std::string_view algorithm(reinterpret_cast<const char*>(sig_line->data()), 2);
  if (algorithm != "ED" && algorithm != "Ed") {
    return not_a_signature(fmt::format("its algorithm \"{}\" is neither \"ED\" nor \"Ed\"", algorithm));
  }
  const std::span<const std::uint8_t> key_id(sig_line->data() + 2, 8);
  if (!std::equal(key_id.begin(), key_id.end(), key.key_id.begin())) {
    return fail(Error(fmt::format("signed by key {}, the launcher trusts key {}",
                                  key_id_text(key_id.first<8>()), key_id_text(key.key_id)))
                    .context("the launcher update is signed with another key"));
  }
  const std::span<const std::uint8_t> signature(sig_line->data() + 10, 64);

  bool good = false;
  if (algorithm == "ED") {
    TV_ASSIGN(const auto hash, blake2b512(data));
    good = ed25519_verify(key.key, signature, hash);
  } else {
    good = ed25519_verify(key.key, signature, data);
  }
  if (!good) return fail("the launcher update's signature does not verify");

  // The trusted comment is signed together with the signature, so neither
  // can be swapped for another.
  const std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  std::vector<std::uint8_t> signed_comment(signature.begin(), signature.end());
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (!ed25519_verify(key.key, *global, signed_comment)) {
    return fail("the launcher update's trusted comment does not verify");
  }
  return {};
}

}  // namespace tv::updater
