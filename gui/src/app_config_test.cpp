/*
 * Tests the window program's fixed configuration against literal expectations: the window's fields
 * and icons, the exact content policy and updater JSON, the set of granted commands, the embedded
 * page's asset table, and the build on its own thread. Each test calls the functions afresh, so no
 * test depends on another's state.
 */
#include "app_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "config/build_config.h"
#include "embedded.h"
#include "shell/assets.h"
#include "util/codec.h"
#include "util/json.h"
#include "util/sha256.h"

namespace tv::gui {
namespace {

TEST(AppConfig, TheWindowMain) {
  ShellConfig c = build_app_context(page_assets());
  ASSERT_EQ(c.windows.size(), 1u);
  const shell::WindowSpec& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Thornvale");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1180, 740));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(940, 600));
  EXPECT_TRUE(w.centred && w.dark && w.resizable && w.maximizable);
  EXPECT_EQ(std::tuple(w.background.r, w.background.g, w.background.b, w.background.a),
            std::tuple(0x0f, 0x17, 0x14, 0xff));
  EXPECT_EQ(c.product_name, "Thornvale Launcher");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.package.package_name, "thornvale-launcher");
  // The window's icons: every size of the icon file, then the 128-pixel image.
  std::vector<int> widths;
  for (std::span<const std::uint8_t> png : c.icons) {
    ASSERT_GT(png.size(), 24u);
    ASSERT_EQ(png[1], 'P');
    // A PNG starts with an 8-byte signature whose second byte is 'P', then the IHDR chunk's 4-byte
    // length and 4-byte type, so bytes 16 to 19 hold the width in big-endian order; bytes 0,0,1,0
    // give 256. The size check above keeps these reads in range.
    widths.push_back(png[16] << 24 | png[17] << 16 | png[18] << 8 | png[19]);  // from the PNG's header
  }
  EXPECT_EQ(widths, (std::vector<int>{16, 24, 32, 48, 64, 256, 128}));
}

TEST(AppConfig, ThePolicyHasFiveDirectivesInOrder) {
  const std::string media = build::kMediaOriginProduction, staging = build::kMediaOriginStaging;
  // The policy is compared as one whole string, so any change of directive order, spacing or host
  // in content_policy fails here.
  EXPECT_EQ(content_policy(), "default-src 'self'; img-src 'self' data: " + media + " " + staging +
                                  "; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; font-src 'self' "
                                  "https://fonts.gstatic.com; connect-src ipc: http://ipc.localhost");
}

TEST(AppConfig, TheUpdaterSettings) {
  auto v = json::parse(updater_settings());
  ASSERT_TRUE(v);
  // The settings are parsed and written again, so the text is compared in write_compact's form,
  // with the keys in the order endpoints, pubkey, windows.
  EXPECT_EQ(json::write_compact(*v), std::string(R"({"endpoints":[")") + build::kMediaOriginProduction +
                                         R"(/launcher/latest.json"],"pubkey":")" + build::kUpdaterPublicKey +
                                         R"(","windows":{"installMode":"passive"}})");
}

TEST(PageCapability, OneHundredCommandsInThirteenGroupsForMainOnly) {
  PageCapability cap = page_capability();
  EXPECT_EQ(cap.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(cap.local_only);
  EXPECT_EQ(granted_groups().size(), 13u);
  EXPECT_EQ(cap.granted.size(), 100u);
  // The set of the same names also holds 100 entries, so no command is granted twice; the thirteen
  // group sizes below also sum to 100, matching the total.
  EXPECT_EQ(std::set<std::string>(cap.granted.begin(), cap.granted.end()).size(), 100u);
  const std::vector<std::size_t> sizes = {8, 4, 28, 4, 8, 5, 22, 12, 1, 2, 1, 1, 4};
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(granted_groups()[i].commands.size(), sizes[i]) << i;
  // What the page uses is there; what the page must never do is not.
  for (std::string_view c : {"event.listen", "dialog.open", "dialog.message", "opener.open_url", "process.restart",
                             "updater.check", "window.is_maximized"})
    EXPECT_THAT(cap.granted, ::testing::Contains(std::string(c)));
  for (std::string_view c : {"dialog.save", "window.close", "window.set_size", "window.minimize", "window.create",
                             "process.exit", "webview.create", "window.set_title"})
    EXPECT_THAT(cap.granted, ::testing::Not(::testing::Contains(std::string(c))));
}

TEST(AssetTable, EveryPageFileIsStoredWithTheScriptsHash) {
  AssetTable table = page_assets();
  const shell::Asset* index = shell::find_asset(table, "/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->media_type, "text/html");
  // Lookup is exact: the stored path has a leading slash and case matters, so both variants miss.
  EXPECT_EQ(shell::find_asset(table, "index.html"), nullptr);
  EXPECT_EQ(shell::find_asset(table, "/INDEX.HTML"), nullptr);

  std::vector<std::string> expected;
  for (const shell::Asset& a : table.documents) {
    auto body = shell::decode_asset(a);
    ASSERT_TRUE(body) << a.path;
    if (a.path.ends_with(".js")) {
      EXPECT_EQ(a.media_type, "text/javascript");
      // Each expected entry is the quoted hash source of a script's decoded body, collected in
      // table order, so script_hashes must list the .js files in the same order as documents.
      expected.push_back("'sha256-" + base64_encode(sha256(as_bytes(*body))) + "'");
    }
  }
  EXPECT_EQ(table.script_hashes, expected);
  ASSERT_FALSE(expected.empty());
  for (const std::string& h : table.script_hashes) {
    // A SHA-256 digest is 32 bytes, which base64 writes as 44 characters ending in one '='; the
    // opening "'sha256-" and the closing quote bring the total to 8 + 44 + 1 = 53.
    EXPECT_EQ(h.size(), 53u);
    EXPECT_TRUE(h.ends_with("='"));
  }
  ASSERT_EQ(table.document_hashes.size(), 1u);
  // Only the page itself has an entry in document_hashes, and that entry is empty.
  EXPECT_TRUE(table.document_hashes.at("/index.html").empty());
  // The page shell refers to the assets by the paths the table holds.
  const std::string html = *shell::decode_asset(*index);
  for (const shell::Asset& a : table.documents) {
    if (a.path == "/index.html") continue;
    // Every other asset's path must occur literally in index.html's text, so renaming an asset
    // without updating the page fails here.
    EXPECT_NE(html.find(std::string(a.path)), std::string::npos) << a.path;
  }
}

// Runs the build through the thread with the 8 MiB stack and checks that a config came back rather
// than the error text.
TEST(AppConfig, BuiltOnItsOwnThread) {
  auto c = build_app_context_on_own_thread(page_assets());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->windows.at(0).title, "Thornvale");
}

}  // namespace
}  // namespace tv::gui
