/*
 * Checks the record readers and writers against literal JSON replies. Unknown members are skipped,
 * optional members may be absent or null, and required ones may be neither. Numbers keep their
 * full range and sign, and a download token with a control character is refused. Writing keeps the
 * server's keys in field order and reads back unchanged. parse() turns each literal into a value
 * and reports a test failure when the text is not JSON.
 */
#include "api/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tv {
namespace {

using ::testing::HasSubstr;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  // Returns a default Value on a parse failure rather than dereferencing an empty result, so the
  // reader under test still runs and fails on it.
  return v ? *v : json::Value();
}

// Carries the largest u64 as totalBytes, a negative expiry and an unknown object member. Both the
// read and the round trip below must cope with all three.
constexpr const char* kChannel = R"({"channel":"release","build":"b42","manifest":"https://cdn.example/m.json",
  "manifestSha256":"00ff","totalBytes":18446744073709551615,"notes":"Fixes.","minLauncher":"0.1.0",
  "dlToken":"dl","dlTokenExpires":-5,"extra":{"skipped":true}})";

TEST(RecordsTest, StatusSkipsOtherMembersAndReadsOptionalName) {
  // The unknown members "plan" and "motd" are ignored, and an absent displayName reads as nullopt.
  auto s = read_status(parse(
      R"({"account":{"id":"u1","email":"a@b.c","verified":true,"plan":"x"},"channels":["release","test"],"motd":"hi"})"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->account.id, "u1");
  EXPECT_EQ(s->account.email, "a@b.c");
  EXPECT_EQ(s->account.displayName, std::nullopt);
  EXPECT_TRUE(s->account.verified);
  EXPECT_EQ(s->channels, (std::vector<std::string>{"release", "test"}));

  auto named = read_status_account(parse(R"({"id":"u","email":"e","displayName":"Wren","verified":false})"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->displayName, "Wren");
  auto null_name = read_status_account(parse(R"({"id":"u","email":"e","displayName":null,"verified":false})"));
  ASSERT_TRUE(null_name);
  EXPECT_EQ(null_name->displayName, std::nullopt);
}

TEST(RecordsTest, BadStatusRepliesDoNotDecode) {
  // Each text breaks one rule: a null account, no account, no channels, a non-boolean verified, a
  // non-string channel, and an account without id.
  for (const char* text : {
           R"({"account":null,"channels":[]})",
           R"({"channels":[]})",
           R"({"account":{"id":"u","email":"e","verified":true}})",
           R"({"account":{"id":"u","email":"e","verified":"yes"},"channels":[]})",
           R"({"account":{"id":"u","email":"e","verified":true},"channels":["a",1]})",
           R"({"account":{"email":"e","verified":true},"channels":[]})",
       }) {
    EXPECT_FALSE(read_status(parse(text))) << text;
  }
  auto r = read_status(parse(R"({"account":null,"channels":[]})"));
  // The error names the member that failed to decode.
  EXPECT_THAT(r.error().message(), HasSubstr("account"));
}

TEST(RecordsTest, ChannelReadsEveryMemberAndOptionalsMayBeAbsent) {
  auto c = read_channel(parse(kChannel));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->channel, "release");
  EXPECT_EQ(c->build, "b42");
  EXPECT_EQ(c->manifest, "https://cdn.example/m.json");
  EXPECT_EQ(c->manifestSha256, "00ff");
  EXPECT_EQ(c->totalBytes, UINT64_MAX);
  EXPECT_EQ(c->notes, "Fixes.");
  EXPECT_EQ(c->minLauncher, "0.1.0");
  EXPECT_EQ(c->dlToken, "dl");
  EXPECT_EQ(c->dlTokenExpires, -5);

  auto bare = read_channel(parse(R"({"channel":"c","build":"b","manifest":"m","manifestSha256":"h",
    "totalBytes":0,"dlToken":"t","dlTokenExpires":0})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->notes, std::nullopt);
  EXPECT_EQ(bare->minLauncher, std::nullopt);
}

TEST(RecordsTest, BadChannelRepliesDoNotDecode) {
  const char* base = R"({"channel":"c","build":"b","manifest":"m","manifestSha256":"h","totalBytes":1,"dlTokenExpires":0)";
  // The last two texts show that the u64 kind refuses -1 and 1.5. Only non-negative integers are
  // accepted.
  for (std::string text : {
           std::string(base) + "}",                                    // no dlToken
           std::string(base) + R"(,"dlToken":null})",                  // null required text
           std::string(base) + R"(,"dlToken":"t","notes":5})",         // optional of the wrong type
           std::string(R"({"channel":"c","build":"b","manifest":"m","manifestSha256":"h","totalBytes":-1,"dlToken":"t","dlTokenExpires":0})"),
           std::string(R"({"channel":"c","build":"b","manifest":"m","manifestSha256":"h","totalBytes":1.5,"dlToken":"t","dlTokenExpires":0})"),
       }) {
    EXPECT_FALSE(read_channel(parse(text))) << text;
  }
}

TEST(RecordsTest, ADownloadTokenWithAControlCharacterDoesNotDecode) {
  const char* base = R"({"channel":"c","build":"b","manifest":"m","manifestSha256":"h","totalBytes":1,"dlTokenExpires":0)";
  for (const char* token : {R"("t\r\nX-Injected: 1")", R"("t\n")", R"("t\u0000")", R"("\u001ft")", R"("t\u007f")"}) {
    auto c = read_channel(parse(std::string(base) + R"(,"dlToken":)" + token + "}"));
    ASSERT_FALSE(c) << token;
    EXPECT_EQ(c.error().message(), "invalid value: a token with a control character (field `dlToken` of Channel)");
  }
  EXPECT_TRUE(read_channel(parse(std::string(base) + R"(,"dlToken":"t \u00e9~"})")));  // space, non-ASCII, tilde
}

TEST(RecordsTest, NewsPostReadsSignedTimeAndOptionalSummary) {
  auto p = read_news_post(parse(R"({"id":"1","slug":"s","title":"T","publish_at":-1000})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->summary, std::nullopt);
  EXPECT_EQ(p->publish_at, -1000);
  // A missing title and a publish_at given as a string both fail.
  EXPECT_FALSE(read_news_post(parse(R"({"id":"1","slug":"s","publish_at":0})")));
  EXPECT_FALSE(read_news_post(parse(R"({"id":"1","slug":"s","title":"T","publish_at":"0"})")));
}

TEST(RecordsTest, WrittenInFieldOrderWithServerKeys) {
  Status s{{"u1", "a@b.c", std::nullopt, true}, {"release"}};
  EXPECT_EQ(json::write_compact(to_json(s)),
            R"({"account":{"id":"u1","email":"a@b.c","displayName":null,"verified":true},"channels":["release"]})");

  auto c = read_channel(parse(kChannel));
  ASSERT_TRUE(c);
  EXPECT_EQ(json::write_compact(to_json(*c)),
            R"({"channel":"release","build":"b42","manifest":"https://cdn.example/m.json","manifestSha256":"00ff",)"
            R"("totalBytes":18446744073709551615,"notes":"Fixes.","minLauncher":"0.1.0","dlToken":"dl",)"
            R"("dlTokenExpires":-5})");
  // What is written reads back the same.
  auto again = read_channel(to_json(*c));
  ASSERT_TRUE(again);
  // Compares written forms rather than records, so the optional members and the u64 maximum must
  // survive a full write, read and write cycle.
  EXPECT_EQ(json::write_compact(to_json(*again)), json::write_compact(to_json(*c)));

  NewsPost n{"1", "s", "T", "Sum", 1700000000000};
  EXPECT_EQ(json::write_compact(to_json(n)),
            R"({"id":"1","slug":"s","title":"T","summary":"Sum","publish_at":1700000000000})");
}

}  // namespace
}  // namespace tv
