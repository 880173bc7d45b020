/*
 * Tests the codecs, the SHA-256 hex helpers and how Error chains read in reports.
 */
#include "util/codec.h"

#include <gtest/gtest.h>

#include "util/error.h"
#include "util/sha256.h"

namespace tv {
namespace {

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, StandardNeedsFillAndCleanBits) {
  EXPECT_EQ(base64_encode(as_bytes("ab")), "YWI=");
  EXPECT_EQ(str(*base64_decode("YWI=")), "ab");
  EXPECT_EQ(str(*base64_decode("YQ==")), "a");
  EXPECT_EQ(str(*base64_decode("")), "");
  // The failures cover missing fill, a wrong fill count, non-zero unused bits, url-safe symbols,
  // fill inside the text and a blank.
  const char* bad[] = {"YWI", "YQ", "YQ=", "YR==", "YWJ=", "Y===", "YW-=", "YW_=", "Y=I=", "YWI=YWI=", "YW I"};
  for (const char* b : bad) EXPECT_FALSE(base64_decode(b)) << b;
}

TEST(Base64, UrlSafeHasNoFill) {
  const std::uint8_t raw[] = {0xfb, 0xff, 0xbf};
  // The bytes 0xfb 0xff 0xbf split into the 6-bit values 62, 63, 62 and 63, which are the two
  // symbols where the alphabets differ.
  EXPECT_EQ(base64url_encode(raw), "-_-_");
  EXPECT_EQ(base64_encode(raw), "+/+/");
  EXPECT_EQ(str(*base64url_decode("YWI")), "ab");
  // Fill and standard symbols are refused. "Y" has a length of 1 mod 4, and "YR" and "YWJ" leave
  // non-zero bits.
  const char* bad[] = {"YWI=", "YQ==", "+/+/", "YR", "Y", "YWJ"};
  for (const char* b : bad) EXPECT_FALSE(base64url_decode(b)) << b;
}

TEST(Hex, Sha256) {
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding "a" and then "bc" must give the same digest as "abc" in one piece.
  Sha256 h;
  h.update(std::string_view("a"));
  h.update(std::string_view("bc"));
  EXPECT_EQ(h.finish_hex(), sha256_hex(std::string_view("abc")));
  EXPECT_TRUE(is_sha256_hex(sha256_hex(std::string_view(""))));
  EXPECT_FALSE(is_sha256_hex(std::string(64, 'A')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
}

TEST(Form, EncodeAndDecode) {
  std::pair<std::string, std::string> pairs[] = {{"redirect_uri", "http://127.0.0.1:5/callback"}, {"s", "a b&c=d~"}};
  std::string enc = form_encode(pairs);
  // "~" is escaped because it is not among the kept characters.
  EXPECT_EQ(enc, "redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&s=a+b%26c%3Dd%7E");
  auto dec = form_decode(enc);
  ASSERT_EQ(dec.size(), 2u);
  EXPECT_EQ(dec[0], pairs[0]);
  EXPECT_EQ(dec[1], pairs[1]);
  EXPECT_EQ(form_decode_component("%zz%4"), "%zz%4");
  // The empty piece between the two "&"s is dropped, so three pairs remain, and the last of them
  // has an empty key.
  auto odd = form_decode("a&&b=&=c");
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_EQ(odd[0].first, "a");
  EXPECT_EQ(odd[2].second, "c");
}

TEST(Html, EscapesMarkupCharacters) {
  EXPECT_EQ(html_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#39;f");
}

TEST(ErrorChain, ReportListsCauses) {
  Error e = Error("disk full", ErrorKind::Io).context("write a.tmp1").context("save settings");
  EXPECT_EQ(e.message(), "save settings");
  EXPECT_TRUE(e.is(ErrorKind::Io));
  EXPECT_EQ(e.report(), "save settings\n\nCaused by:\n    write a.tmp1\n    disk full");
  EXPECT_EQ(Error("alone").report(), "alone");
}

// A system failure names its action and path on its own; wrapped by a caller
// in those same words, it is not said twice.
TEST(ErrorChain, ASystemFailureNamesItsPathOnce) {
  const Error bare = Error::system("write /g/a.tmp1", "No space left on device");
  EXPECT_EQ(bare.report(), "write /g/a.tmp1: No space left on device");
  EXPECT_TRUE(bare.is(ErrorKind::Io));

  // When it is wrapped in the words its own text starts with, the chain keeps only the system's
  // reason as the cause.
  Error same = Error(bare).context("write /g/a.tmp1");
  EXPECT_EQ(same.report(), "write /g/a.tmp1\n\nCaused by:\n    No space left on device");
  EXPECT_EQ(std::move(same).with_cause_shown().message(), "write /g/a.tmp1: No space left on device");

  Error other = Error(bare).context("replace /g/a");
  EXPECT_EQ(other.report(), "replace /g/a\n\nCaused by:\n    write /g/a.tmp1: No space left on device");
  // with_cause_shown appends the stored reason rather than the last chain entry, which here still
  // repeats the tmp path.
  EXPECT_EQ(std::move(other).with_cause_shown().message(), "replace /g/a: No space left on device");
}

}  // namespace
}  // namespace tv
