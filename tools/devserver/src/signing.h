// Ed25519 signing for the build envelopes and minisign signatures for the
// self-update feed, both over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/codec.h"
#include "util/error.h"

struct evp_pkey_st;

namespace tv::devserver {

class Signer {
 public:
  // An Ed25519 private key in PEM (PKCS#8) form.
  static Result<Signer> load_pem(const std::filesystem::path& path);
  static Result<Signer> from_pem_text(std::string_view pem);

  Bytes sign(std::span<const std::uint8_t> message) const;
  // The 32 raw bytes of the public key.
  Bytes public_key() const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

// The text of a minisign signature file over `data`, prehashed (BLAKE2b-512,
// algorithm "ED") as current minisign writes it:
//   untrusted comment: ...
//   base64("ED" || key id || signature of the hash)
//   trusted comment: <trusted_comment>
//   base64(signature of (the signature above || trusted_comment))
// every line ended by a line feed.
std::string minisign_sign(const Signer& signer, std::span<const std::uint8_t, 8> key_id,
                          std::span<const std::uint8_t> data, std::string_view trusted_comment);

// The 8-byte minisign key id from its 16-character hex form (bytes in the
// order they appear in the key file).
Result<std::array<std::uint8_t, 8>> parse_key_id(std::string_view hex);

// BLAKE2b-512 of `data`.
std::array<std::uint8_t, 64> blake2b512(std::span<const std::uint8_t> data);

}  // namespace tv::devserver
