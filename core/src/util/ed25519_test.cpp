/*
 * Tests the point check and VerifyingKey against a fresh key pair that OpenSSL generates on each
 * run.
 */
#include "util/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "util/codec.h"
#include "util/handle.h"

namespace tv {
namespace {

TEST(Ed25519, PointsOfTheCurveOnly) {
  CHandle<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  Bytes raw(32);
  std::size_t len = raw.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &len), 1);
  EXPECT_TRUE(is_ed25519_point(raw));

  Bytes y2(32, 0);
  y2[0] = 2;  // y = 2 has no x on the curve
  Bytes y_is_p(32, 0xff);
  y_is_p[0] = 0xed;
  y_is_p[31] = 0x7f;  // y = p, outside the field
  Bytes zero_x_odd(32, 0);
  zero_x_odd[0] = 1;
  zero_x_odd[31] = 0x80;  // y = 1 gives x = 0, which has no odd form
  // Every bad input must be refused by both is_ed25519_point and from_bytes; the 31-byte one fails
  // on its length.
  for (const Bytes& bad : {y2, y_is_p, zero_x_odd, Bytes(31, 0)}) {
    EXPECT_FALSE(is_ed25519_point(bad));
    EXPECT_FALSE(VerifyingKey::from_bytes(bad));
  }
}

TEST(Ed25519, VerifiesOnlyTheSignedMessage) {
  CHandle<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  Bytes raw(32);
  std::size_t len = raw.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &len), 1);
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
  Bytes sig(64);
  len = sig.size();
  // Signs the 7 bytes of "message" with the private key, which gives the 64-byte signature that
  // the checks below use.
  ASSERT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &len, as_bytes("message").data(), 7), 1);

  auto verifying = VerifyingKey::from_bytes(raw);
  ASSERT_TRUE(verifying);
  EXPECT_TRUE(verifying->verify(as_bytes("message"), sig));
  // A changed letter, a signature cut to 63 bytes and a default key with nothing in it must each
  // fail.
  EXPECT_FALSE(verifying->verify(as_bytes("messagE"), sig));
  EXPECT_FALSE(verifying->verify(as_bytes("message"), std::span(sig).first(63)));
  EXPECT_FALSE(VerifyingKey().verify(as_bytes("message"), sig));
}

}  // namespace
}  // namespace tv
