/*
 * Checks with OpenSSL big-number arithmetic that 32 bytes decode to a point of Ed25519, and wraps
 * OpenSSL's Ed25519 key for signature checks. from_bytes runs the point check before OpenSSL ever
 * sees the key, and verify then leaves the signature check to OpenSSL in one call.
 */
#include "util/ed25519.h"

#include <algorithm>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "util/handle.h"

namespace tv {

namespace {
using BnCtxPtr = CHandle<BN_CTX, BN_CTX_free>;
using BnPtr = CHandle<BIGNUM, BN_free>;
}  // namespace

bool is_ed25519_point(std::span<const std::uint8_t> raw) {
  if (raw.size() != 32) return false;
  std::uint8_t y_bytes[32];
  std::copy(raw.begin(), raw.end(), y_bytes);
  // The top bit of the last byte carries the parity of x; the remaining bits are y, little-endian.
  const bool x_odd = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  BnCtxPtr ctx(BN_CTX_new());
  BnPtr p(BN_new()), y(BN_lebin2bn(y_bytes, 32, nullptr)), y2(BN_new()), u(BN_new()), v(BN_new()),
      d(BN_new()), t(BN_new()), e(BN_new());
  // Any failed allocation or OpenSSL call below returns false, so such a failure reads as "not a
  // point".
  if (!ctx || !p || !y || !y2 || !u || !v || !d || !t || !e) return false;

  // p = 2^255 - 19
  if (!BN_set_bit(p.get(), 255) || !BN_sub_word(p.get(), 19)) return false;
  // A y of p or more is not a canonical field element and is refused.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // d = -121665 / 121666 mod p
  if (!BN_set_word(t.get(), 121666) || !BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get())) return false;
  if (!BN_set_word(t.get(), 121665) || !BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get())) return false;

  // x^2 = (y^2 - 1) / (d y^2 + 1); a point exists when that is a square.
  if (!BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get())) return false;
  if (!BN_one(t.get()) || !BN_mod_sub(u.get(), y2.get(), t.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_add(v.get(), v.get(), t.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(u.get(), u.get(), v.get(), p.get(), ctx.get())) return false;
  // u = 0 means y^2 = 1, as for y = 1 or y = p - 1, so x is 0 and a set parity bit cannot be met.
  if (BN_is_zero(u.get())) return !x_odd;  // x = 0 has no odd form
  // Euler's criterion: u^((p-1)/2) is 1 exactly for the squares.
  if (!BN_copy(e.get(), p.get()) || !BN_sub_word(e.get(), 1) || !BN_rshift1(e.get(), e.get())) return false;
  if (!BN_mod_exp(t.get(), u.get(), e.get(), p.get(), ctx.get())) return false;
  return BN_is_one(t.get());
}

Result<VerifyingKey> VerifyingKey::from_bytes(std::span<const std::uint8_t> raw) {
  if (raw.size() != 32) return fail("public key must be 32 bytes");
  if (!is_ed25519_point(raw)) return fail("signature error: the public key is not a point of Ed25519");
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
  if (!k) return fail("signature error: the public key was refused");
  VerifyingKey key;
  key.key_ = std::shared_ptr<evp_pkey_st>(k, FreeWith<EVP_PKEY_free>{});
  return key;
}

bool VerifyingKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> sig) const {
  // A null key or a signature that is not 64 bytes long fails before any OpenSSL call.
  if (!key_ || sig.size() != 64) return false;
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // A null digest selects Ed25519's one-shot mode, so the whole message goes to EVP_DigestVerify
  // in a single call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

}  // namespace tv
