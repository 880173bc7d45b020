/*
 * Checks minisign signatures over an update held in memory or read from a file.
 * parse_minisign_public_key turns the built-in base64 key file into a key id and an Ed25519
 * verifier. read_signature splits a signature file into its four lines and checks their form and
 * the key id, and both verify functions call it before they touch the data. For "ED" signatures
 * the data is first run through BLAKE2b-512, either in one piece or in 64 KiB blocks from the
 * file. check_signature then verifies the signature over that message, and the global signature
 * over the signature plus the trusted comment.
 */
#include "updater/minisign.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/files.h"
#include "util/codec.h"

namespace tv::updater {
namespace {

// These prefixes are matched with starts_with, so anything may follow them. The trusted prefix
// includes its space, which is cut off before the comment is kept.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kNotASignature = "the launcher update's signature is not a minisign signature";

// The lines of a text whose every line ends with a line feed; the last one
// may lack it.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Splits on line feeds only, so a carriage return stays at the end of its line. A final line
  // feed adds no empty line: "a\nb\n" gives two lines, while "a\n\nb" gives three, the middle one
  // empty.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// BLAKE2b-512 over what `next` hands over, block by block, until it hands
// over an empty block.
template <typename Next>
Result<std::array<std::uint8_t, 64>> blake2b512(Next next) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return fail("BLAKE2b-512 is not available");
  for (;;) {
    TV_ASSIGN(const std::span<const std::uint8_t> block, next());
    // The empty block is the end marker, so next must not hand over an empty span while data still
    // follows.
    if (block.empty()) break;
    if (EVP_DigestUpdate(ctx.get(), block.data(), block.size()) != 1) return fail("BLAKE2b-512 is not available");
  }
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size())
    return fail("BLAKE2b-512 is not available");
  return out;
}

std::unexpected<Error> not_a_signature(std::string cause) {
  return fail(Error(std::move(cause)).context(std::string(kNotASignature)));
}

// A signature file read and checked against the key, before the signed
// data is looked at.
struct Signature {
  bool prehashed = false;  // "ED"
  // This is the 64-byte Ed25519 signature over the data or over its BLAKE2b-512 hash.
  std::array<std::uint8_t, 64> signature{};
  std::array<std::uint8_t, 64> global{};
  std::string trusted_comment;
};

Result<Signature> read_signature(const MinisignPublicKey& key, std::string_view signature_file) {
  const std::vector<std::string_view> lines = lines_of(signature_file);
  // A trailing line feed is allowed, but a missing line, a fifth line or an empty line in between
  // all give a count other than four.
  if (lines.size() != 4) return not_a_signature("it does not have four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return not_a_signature("its first line is not an untrusted comment");
  if (!lines[2].starts_with(kTrustedPrefix)) return not_a_signature("its third line is not a trusted comment");
  auto sig_line = base64_decode(lines[1]);
  // The 74 bytes are a 2-byte algorithm, an 8-byte key id and a 64-byte signature, taken apart
  // below at offsets 0, 2 and 10.
  if (!sig_line || sig_line->size() != 74) return not_a_signature("its signature line is not 74 bytes of base64");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return not_a_signature("its global signature is not 64 bytes of base64");

  const std::string_view algorithm(reinterpret_cast<const char*>(sig_line->data()), 2);
  if (algorithm != "ED" && algorithm != "Ed") {
    return not_a_signature(fmt::format("its algorithm \"{}\" is neither \"ED\" nor \"Ed\"", algorithm));
  }
  const std::span<const std::uint8_t> key_id(sig_line->data() + 2, 8);
  // The key id is checked before any signature is verified, so an update signed with another key
  // gets its own error naming both ids.
  if (!std::equal(key_id.begin(), key_id.end(), key.key_id.begin())) {
    return fail(Error(fmt::format("signed by key {}, the launcher trusts key {}",
                                  key_id_text(key_id.first<8>()), key_id_text(key.key_id)))
                    .context("the launcher update is signed with another key"));
  }
  Signature out;
  out.prehashed = algorithm == "ED";
  std::copy_n(sig_line->data() + 10, 64, out.signature.begin());
  std::copy_n(global->data(), 64, out.global.begin());
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  return out;
}

// The signature over `message` (the data, or its hash), then the trusted
// comment, which is signed together with the signature so that neither can
// be swapped for another.
Result<void> check_signature(const MinisignPublicKey& key, const Signature& sig, std::span<const std::uint8_t> message) {
  if (!key.verifier.verify(message, sig.signature)) return fail("the launcher update's signature does not verify");
  // The global signature covers the 64 signature bytes followed directly by the comment bytes, so
  // neither can be swapped for another file's.
  std::vector<std::uint8_t> signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!key.verifier.verify(signed_comment, sig.global)) {
    return fail("the launcher update's trusted comment does not verify");
  }
  return {};
}

}  // namespace

std::string key_id_text(std::span<const std::uint8_t, 8> key_id) {
  std::uint64_t v = 0;
  // Reads from the last byte down, so the first byte ends up lowest. Bytes 01 00 00 00 00 00 00 00
  // give v = 1 and the text "1".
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
  // "comment\nkey\n" passes, but a third line, even an empty one, fails.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return bad("it is not a comment line followed by a key line");
  }
  auto key_line = base64_decode(lines[1]);
  // The 42 bytes are "Ed", an 8-byte key id at offset 2 and a 32-byte public key at offset 10.
  if (!key_line || key_line->size() != 42) return bad("its key line is not 42 bytes of base64");
  if ((*key_line)[0] != 'E' || (*key_line)[1] != 'd') return bad("its key is not an Ed25519 key");
  MinisignPublicKey key;
  std::copy_n(key_line->begin() + 2, 8, key.key_id.begin());
  auto verifier = VerifyingKey::from_bytes(std::span(*key_line).subspan(10, 32));
  // A key that from_bytes rejects is refused here, when the key is parsed, rather than later at
  // verification.
  if (!verifier) return bad("its key is not a point of Ed25519");
  key.verifier = std::move(*verifier);
  return key;
}

Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                             std::span<const std::uint8_t> data) {
  TV_ASSIGN(const Signature sig, read_signature(key, signature_file));
  if (!sig.prehashed) return check_signature(key, sig, data);
  bool handed = false;
  // The lambda hands over `data` on its first call and an empty span on every later call, which
  // ends the loop. Empty data ends it on the first call, giving the hash of no bytes.
  TV_ASSIGN(const auto hash, blake2b512([&]() -> Result<std::span<const std::uint8_t>> {
              if (std::exchange(handed, true)) return std::span<const std::uint8_t>();
              return data;
            }));
  return check_signature(key, sig, hash);
}

Result<void> verify_minisign_file(const MinisignPublicKey& key, std::string_view signature_file,
                                  const std::filesystem::path& path) {
  // The signature and the key id are checked before the file is opened, so a malformed signature
  // never causes a read.
  TV_ASSIGN(const Signature sig, read_signature(key, signature_file));
  auto unreadable = [&](std::string cause) {
    return fail(Error(std::move(cause)).context(fmt::format("can't read the launcher update {}", path.string())));
  };
  if (!sig.prehashed) {
    // The legacy form signs the file itself, which must then be read whole.
    auto whole = platform::read_whole_file(path, kMaxLegacySignedBytes);
    if (!whole) return unreadable(whole.error().message());
    return check_signature(key, sig, as_bytes(*whole));
  }
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(platform::open_file_stream(path, "rb"), &std::fclose);
  if (!file) return unreadable(std::strerror(errno));
  // One 64 KiB buffer is reused for every block. Each span handed to the hash points into it and
  // is consumed before the next fread.
  std::vector<std::uint8_t> block(1 << 16);
  TV_ASSIGN(const auto hash, blake2b512([&]() -> Result<std::span<const std::uint8_t>> {
              // A short read is normal. When n is 0 and the stream shows no error, the file has
              // ended and the empty span ends the hash.
              const std::size_t n = std::fread(block.data(), 1, block.size(), file.get());
              if (n == 0 && std::ferror(file.get())) return unreadable(std::strerror(errno));
              return std::span<const std::uint8_t>(block.data(), n);
            }));
  return check_signature(key, sig, hash);
}

}  // namespace tv::updater
