// Checking minisign signatures: the public key as the build setting holds it
// (standard base64 of the two-line key file) and the signature file the
// self-update feed hands over (also as standard base64 of the file).
//
// A signature file has four lines, each ended by a line feed:
//   untrusted comment: <anything>
//   base64(algorithm "Ed" or "ED" || key id (8 bytes) || Ed25519 signature)
//   trusted comment: <text>
//   base64(Ed25519 signature of (the signature above || text))
// "ED" signs the BLAKE2b-512 hash of the file (what minisign writes today),
// "Ed" the file itself (its legacy form). Both signatures must verify.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "util/ed25519.h"
#include "util/error.h"

namespace tv::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  VerifyingKey verifier;  // the Ed25519 key, known to be a point of the curve
};

// `base64_text` is the standard base64 of the key file: a comment line, then
// the line base64("Ed" || key id || Ed25519 public key).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text);

// The key id as minisign shows it: the little-endian number in upper-case
// hex, without leading zeros.
std::string key_id_text(std::span<const std::uint8_t, 8> key_id);

// Verifies `signature_file` (the file's text, not base64) over `data`. The
// errors' outermost texts are the ones shown to the player:
//   "the launcher update's signature is not a minisign signature"
//   "the launcher update is signed with another key"
//   "the launcher update's signature does not verify"
//   "the launcher update's trusted comment does not verify"
Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                             std::span<const std::uint8_t> data);

// The legacy form ("Ed") signs the file itself, so checking it needs the
// whole file in memory: a larger file signed that way is refused.
inline constexpr std::uint64_t kMaxLegacySignedBytes = std::uint64_t{64} << 20;

// The same over the file at `path`. The prehashed form is checked reading
// the file in small blocks; the legacy form reads it whole, up to
// kMaxLegacySignedBytes. A file that cannot be read:
//   "can't read the launcher update {path}: {cause}"
Result<void> verify_minisign_file(const MinisignPublicKey& key, std::string_view signature_file,
                                  const std::filesystem::path& path);

}  // namespace tv::updater
