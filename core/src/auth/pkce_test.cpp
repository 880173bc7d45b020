/*
 * Checks the lengths and alphabet of the PKCE values, the S256 challenge against a published
 * example, and that fresh calls do not repeat.
 */
#include "auth/pkce.h"

#include <set>

#include <gtest/gtest.h>

#include "util/codec.h"

namespace tv {
namespace {

TEST(Pkce, ShapesAndChallenge) {
  Pkce p = make_pkce();
  EXPECT_EQ(p.verifier.size(), 64u);
  EXPECT_EQ(p.challenge.size(), 43u);
  EXPECT_EQ(p.state.size(), 22u);
  for (const std::string* s : {&p.verifier, &p.challenge, &p.state}) {
    EXPECT_EQ(s->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *s;
  }
  // A successful decode shows the verifier is well-formed base64url, beyond its alphabet.
  EXPECT_TRUE(base64url_decode(p.verifier));
  EXPECT_EQ(base64url_decode(p.state)->size(), 16u);
  EXPECT_EQ(p.challenge, pkce_challenge(p.verifier));
}

TEST(Pkce, ChallengeIsTheRfcS256) {
  // The worked example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, FreshValuesEachTime) {
  std::set<std::string> seen;
  // Verifiers and states go into one set, so this also fails if any state equals any verifier
  // across the 50 rounds.
  for (int i = 0; i < 50; ++i) {
    Pkce p = make_pkce();
    EXPECT_TRUE(seen.insert(p.verifier).second);
    EXPECT_TRUE(seen.insert(p.state).second);
  }
}

}  // namespace
}  // namespace tv
