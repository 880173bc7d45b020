#include "util/text.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

TEST(Utf8, ValidityFollowsTheStrictDefinition) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},            // é
      {"\xE2\x82\xAC", true},        // €
      {"\xF0\x9F\x98\x80", true},    // U+1F600
      {"\xF4\x8F\xBF\xBF", true},    // U+10FFFF
      {"\xC0\x80", false},           // overlong NUL
      {"\xE0\x80\xAF", false},       // overlong "/"
      {"\xED\xA0\x80", false},       // a surrogate
      {"\xF4\x90\x80\x80", false},   // above U+10FFFF
      {"\xE2\x82", false},           // cut short
      {"\x80", false},               // lone continuation byte
      {"ok\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(Utf16, RoundTripsAllPlanesAndRefusesBrokenInput) {
  std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  auto units = utf8_to_utf16(text);
  ASSERT_TRUE(units);
  EXPECT_EQ(*units, (std::u16string{u'a', u'\u00E9', u'\u20AC', 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16_to_utf8(*units), text);

  EXPECT_FALSE(utf8_to_utf16("\xED\xA0\x80"));
  EXPECT_FALSE(utf16_to_utf8(std::u16string{u'a', 0xD800}));          // high surrogate at the end
  EXPECT_FALSE(utf16_to_utf8(std::u16string{0xD800, u'b'}));          // high surrogate without its pair
  EXPECT_FALSE(utf16_to_utf8(std::u16string{0xDC00, u'b'}));          // low surrogate alone
}

TEST(Utf16, LittleEndianBytes) {
  auto bytes = utf16_to_le_bytes(u"A\u20AC");
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x41, 0x00, 0xAC, 0x20}));
  EXPECT_EQ(utf16_from_le_bytes(bytes), u"A\u20AC");
  EXPECT_EQ(utf16_from_le_bytes({}), u"");
  const std::uint8_t odd[] = {0x41, 0x00, 0x42};
  EXPECT_FALSE(utf16_from_le_bytes(odd));
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"token\n", "token"},
      {"\r\n\t token \t\r\n", "token"},
      {"  \n \n", ""},
      {"", ""},
      {"\xC2\xA0tok en\xE3\x80\x80", "tok en"},     // no-break space, ideographic space
      {"\xE2\x80\xA8x\xC2\x85", "x"},               // line separator, next line
      {"\x0B\x0Cx\xE2\x80\x8A", "x"},               // vertical tab, form feed, hair space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},           // zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(AsciiCase, OnlyAsciiLettersMeetTheirOtherCase) {
  EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
  EXPECT_TRUE(equals_ignoring_ascii_case("Con.TXT", "cON.txt"));
  EXPECT_FALSE(equals_ignoring_ascii_case("con", "cons"));
  EXPECT_FALSE(equals_ignoring_ascii_case("@[", "`{"));          // the neighbours of A-Z and a-z
  EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\xA9", "\xC3\x89"));  // é and É stay apart
}

}  // namespace
}  // namespace tv
