// Ed25519 public keys and signature checks over OpenSSL, whose own check is
// cofactorless, requires a canonical S and does not refuse small-order points.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "util/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, kept out of this header

namespace tv {

// Whether 32 bytes are the compressed form of a point of the curve (RFC 8032,
// 5.1.3). OpenSSL takes any 32 bytes as a public key and only fails later,
// inside verification, when they are not a point; checking first lets a bad
// key be told apart from a bad signature.
bool is_ed25519_point(std::span<const std::uint8_t> raw);

// An Ed25519 public key ready for verifying. Cheap to copy.
class VerifyingKey {
 public:
  // Null unless made by from_bytes.
  VerifyingKey() = default;
  // The 32-byte compressed point; fails when it is not a point of the curve.
  static Result<VerifyingKey> from_bytes(std::span<const std::uint8_t> raw);

  // True when `sig` is a valid Ed25519 signature of `message` under this key.
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> sig) const;
  explicit operator bool() const { return key_ != nullptr; }

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace tv
