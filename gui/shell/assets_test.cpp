/*
 * Tests for asset serving. The fixture builds a table of three entries: two Brotli streams
 * compressed at test time and one byte run that does not decode. It adds a base policy and hash
 * sources. The tests check that lookup is by exact path, that served documents carry the joined
 * policy with only their own extra hashes, and that unknown paths and broken or truncated entries
 * fail.
 */
#include "assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace shell {
namespace {

std::vector<std::uint8_t> compress(std::string_view text) {
  // The buffer is the encoder's worst-case bound plus slack. size goes in as the capacity and
  // comes back as the bytes written, and the vector is then shrunk to that.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

struct Fixture {
  std::vector<std::uint8_t> html = compress("<!doctype html><div id=app></div>");
  std::vector<std::uint8_t> js = compress("console.log(1)");
  // Bytes that decode_asset rejects, so serving them must answer 500.
  std::vector<std::uint8_t> broken = {0x1b, 0xff, 0x00};
  std::vector<Asset> docs{{"/index.html", "text/html", html},
                          {"/assets/index-x.js", "text/javascript", js},
                          {"/broken.css", "text/css", broken}};
  Config config;
  Fixture() {
    config.content_policy = "default-src 'self'; img-src 'self' data:";
    config.assets.documents = docs;
    // document_policy copies these strings into the policy as they are, without checking their
    // form.
    config.assets.script_hashes = {"'sha256-AAA='", "'sha256-BBB='"};
    // Only /index.html has document hashes, so only its policy gains the extra source.
    config.assets.document_hashes["/index.html"] = {"'sha256-INLINE='"};
  }
};

TEST(Assets, LookupIsByExactPath) {
  Fixture f;
  EXPECT_NE(find_asset(f.config.assets, "/index.html"), nullptr);
  // Each near miss differs from the stored path by case, a slash, a suffix or emptiness, and each
  // must find nothing.
  for (std::string_view miss : {"index.html", "/INDEX.HTML", "/index.html/", "//index.html", "/index.htm", ""})
    EXPECT_EQ(find_asset(f.config.assets, miss), nullptr) << miss;
  EXPECT_EQ(start_path("index.html"), "/index.html");
}

TEST(Assets, DocumentsAreDecodedWithTheirPolicy) {
  Fixture f;
  Response page = serve_asset(f.config, "/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.media_type, "text/html");
  EXPECT_EQ(page.body, "<!doctype html><div id=app></div>");
  EXPECT_EQ(page.policy,
            "default-src 'self'; img-src 'self' data:; script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-INLINE='");
  // Other documents carry the table's script hashes only.
  EXPECT_EQ(serve_asset(f.config, "/assets/index-x.js").policy,
            "default-src 'self'; img-src 'self' data:; script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
}

TEST(Assets, EverythingElseIsNotFoundAndABrokenEntryFailsClearly) {
  Fixture f;
  Response missing = serve_asset(f.config, "/secret.txt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(serve_asset(f.config, "/broken.css").status, 500);
  EXPECT_FALSE(decode_asset(f.docs[2]).has_value());
  // Dropping the last two bytes leaves a stream that stops early, which decode_asset must refuse.
  std::vector<std::uint8_t> cut(f.js.begin(), f.js.end() - 2);
  Asset truncated{"/t.js", "text/javascript", cut};
  EXPECT_FALSE(decode_asset(truncated).has_value());
}

}  // namespace
}  // namespace shell
