/*
 * Tests that parse_semver accepts valid texts with the right fields and refuses texts that break a
 * rule. Also tests that compare_precedence orders a strictly ascending list, including identifiers
 * longer than 64 bits and versions that differ only in build metadata.
 */
#include "updater/semver.h"

#include <gtest/gtest.h>

namespace tv::updater {
namespace {

TEST(SemVer, ReadsVersionsAndRefusesEverythingElse) {
  auto v = parse_semver("1.20.3-rc.1.x-y+build.007");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v->build, "build.007");  // leading zeros are fine in build metadata

  // These are edges the parser must allow: the largest 64-bit number, a pre-release of "-" alone,
  // and "0A", an alphanumeric identifier with a leading zero.
  for (const char* good : {"0.1.0", "0.0.0", "18446744073709551615.0.0", "1.0.0-0A.is.legal", "1.0.0+a-b",
                           "1.0.0-alpha+001", "1.0.0--", "1.0.0-x.7.z.92"}) {
    EXPECT_TRUE(parse_semver(good)) << good;
  }
  // Each text breaks one rule: a missing or extra core part, blanks, a prefix, leading zeros,
  // empty identifiers, characters outside [0-9A-Za-z-], or a number past 64 bits.
  for (const char* bad : {"", "0.1", "0.1.0.0", "v0.1.0", " 0.1.0", "0.1.0 ", "01.1.0", "0.01.0", "0.1.00",
                          "0.1.0-", "0.1.0+", "0.1.0-01", "0.1.0-a..b", "0.1.0+a..b", "0.1.0-a_b", "0.1.0+a+b",
                          "18446744073709551616.0.0", "-1.0.0", "1.0.0-é", "0x1.0.0", "1..0"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(SemVer, PrecedenceFollowsTheRulesNotTheText) {
  // Each strictly below the next.
  const std::vector<const char*> ascending = {
      "0.1.0",        "0.2.0-rc.1",  "0.2.0",       "0.9.0",          "0.10.0",       "1.0.0-0",
      "1.0.0-2",      "1.0.0-11",    "1.0.0-alpha", "1.0.0-alpha.1",  "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",         "1.0.1",        "1.1.0",
      "2.0.0",        "18446744073709551615.0.0"};
  // Each adjacent pair is compared in both orders, so a comparison that is wrong in only one
  // direction is caught.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(compare_precedence(*a, *b) < 0);
    EXPECT_TRUE(compare_precedence(*b, *a) > 0);
  }
  // Numeric identifiers beyond 64 bits still compare by value.
  EXPECT_TRUE(compare_precedence(*parse_semver("1.0.0-99999999999999999999"),
                                 *parse_semver("1.0.0-100000000000000000000")) < 0);
  // Build metadata does not count.
  EXPECT_TRUE(compare_precedence(*parse_semver("0.1.0+a"), *parse_semver("0.1.0+b")) == 0);
  EXPECT_TRUE(compare_precedence(*parse_semver("0.1.0"), *parse_semver("0.1.0+ci.5")) == 0);
}

}  // namespace
}  // namespace tv::updater
