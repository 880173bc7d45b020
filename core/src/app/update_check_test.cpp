/*
 * Tests the needed rule of compare_with_installed case by case, the JSON shape of UpdateCheck, and
 * check_for_update end to end against a local test server. The fixture serves the channel route,
 * which records the requested channel name and the Authorization header. It replies with whatever
 * status_ and reply_ hold at request time, so a test can change the reply between two calls.
 */
#include "app/update_check.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "install/index.h"
#include "platform/credential_vault.h"
#include "testing/test_app.h"
#include "testing/test_server.h"
#include "testing/test_support.h"

namespace tv {
namespace {

// Defaults to build "B"; the empty-build case passes "" so that both sides are empty.
Channel channel_b(std::string build = "B") {
  Channel c;
  c.channel = "release";
  c.build = std::move(build);
  c.totalBytes = 1234;
  c.notes = "fixes";
  return c;
}

TEST(UpdateCheck, NeededRule) {
  struct Case {
    std::string name;
    std::optional<std::string> installed;
    std::optional<std::string> installed_channel;
    std::string channel;
    bool needed;
  };
  // The last case shows that only a missing build differs from any build: two empty strings match,
  // so no update is needed.
  const std::vector<Case> cases = {
      {"same build, same channel", "B", "release", "release", false},
      {"same build, no recorded channel", "B", std::nullopt, "release", true},
      {"same build, other channel configured", "B", "release", "test", true},
      {"same build, recorded channel differs", "B", "test", "release", true},
      {"other build", "A", "release", "release", true},
      {"nothing installed", std::nullopt, "release", "release", true},
      {"nothing installed, nothing recorded", std::nullopt, std::nullopt, "release", true},
      {"build differs only in case", "b", "release", "release", true},
      {"channel differs only in case", "B", "Release", "release", true},
      {"empty build names", "", "release", "release", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.channel = c.channel;
    s.installed_channel = c.installed_channel;
    // Only the build varies with the case; channel, size and notes must pass through unchanged
    // whatever `needed` becomes.
    Channel ch = channel_b(c.name == "empty build names" ? "" : "B");
    UpdateCheck u = compare_with_installed(ch, c.installed, s);
    EXPECT_EQ(u.needed, c.needed);
    EXPECT_EQ(u.installed, c.installed);
    EXPECT_EQ(u.channel, "release");
    EXPECT_EQ(u.build, ch.build);
    EXPECT_EQ(u.total_bytes, 1234u);
    EXPECT_EQ(u.notes, "fixes");
  }
}

TEST(UpdateCheck, JsonKeysInFieldOrderWithNulls) {
  // The largest uint64 value checks that total_bytes is written as an exact integer, with no loss
  // through floating point.
  UpdateCheck u{"release", "B", std::nullopt, true, 18446744073709551615ull, std::nullopt};
  EXPECT_EQ(json::write_compact(to_json(u)),
            R"({"channel":"release","build":"B","installed":null,"needed":true,"total_bytes":18446744073709551615,"notes":null})");
  u.installed = "A";
  u.notes = "n";
  u.needed = false;
  EXPECT_EQ(json::write_compact(to_json(u)),
            R"({"channel":"release","build":"B","installed":"A","needed":false,"total_bytes":18446744073709551615,"notes":"n"})");
}

class CheckForUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture group takes the channel name from the path, which the tests compare with
    // settings.channel.
    server_.server.Get(R"(/v1/launcher/channels/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      requested_ = req.matches[1];
      auth_ = req.get_header_value("Authorization");
      res.status = status_;
      res.set_content(reply_, "application/json");
    });
    server_.start();
    app_.settings.install_dir = game_.path();
    app_.api.base_url = server_.base();
    app_.api.token = "acct-token";
  }

  testing::TestServer server_;
  testing::TempDir data_, game_;
  App app_ = testing::test_app(data_.path(), std::make_shared<platform::MemoryCredentialVault>());
  int status_ = 200;
  // The "extra" key shows that unknown keys are accepted. The absent "notes" turns into nullopt.
  std::string reply_ =
      R"({"channel":"release","build":"B","manifest":"http://x/m","manifestSha256":"h","totalBytes":77,)"
      R"("dlToken":"d","dlTokenExpires":1,"extra":true})";
  std::string requested_;
  std::string auth_;
};

TEST_F(CheckForUpdate, EmptyGameDirectoryNeedsTheBuild) {
  auto r = check_for_update(app_);
  ASSERT_TRUE(r) << r.error().report();
  // With an empty game directory there is no index, so installed is nullopt and needed is true.
  EXPECT_EQ(*r, (UpdateCheck{"release", "B", std::nullopt, true, 77, std::nullopt}));
  EXPECT_EQ(requested_, "release");
  EXPECT_EQ(auth_, "Bearer acct-token");
}

TEST_F(CheckForUpdate, ComparesWithTheInstallIndex) {
  InstallIndex index;
  index.build = "B";
  ASSERT_TRUE(save_install_index(game_.path(), index));
  app_.settings.installed_channel = "release";
  auto r = check_for_update(app_);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->installed, "B");
  EXPECT_FALSE(r->needed);

  app_.settings.installed_channel.reset();
  // The same build without a recorded channel still counts as needing the update.
  EXPECT_TRUE(check_for_update(app_)->needed);

  app_.settings.installed_channel = "test";
  app_.settings.channel = "test";
  reply_ = R"({"channel":"test","build":"T","manifest":"m","manifestSha256":"h","totalBytes":1,"notes":"hi",)"
           R"("dlToken":"d","dlTokenExpires":1})";
  auto t = check_for_update(app_);
  ASSERT_TRUE(t) << t.error().report();
  EXPECT_EQ(requested_, "test");
  // Here the recorded and configured channels agree, but the installed "B" is not the served "T",
  // so an update is needed.
  EXPECT_EQ(*t, (UpdateCheck{"test", "T", "B", true, 1, "hi"}));
}

TEST_F(CheckForUpdate, BrokenIndexReadsAsNothingInstalled) {
  testing::write_file(index_path(game_.path()), "{not json");
  app_.settings.installed_channel = "release";
  auto r = check_for_update(app_);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->installed, std::nullopt);
  EXPECT_TRUE(r->needed);
}

TEST_F(CheckForUpdate, ChannelRequestErrorIsReturned) {
  status_ = 404;
  reply_ = R"({"error":{"code":"not_found","message":"No such channel."}})";
  auto r = check_for_update(app_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No such channel.");

  status_ = 200;
  // A 200 reply without the required channel fields must fail as an unexpected reply rather than
  // yield a partial check.
  reply_ = R"({"channel":"release"})";
  auto bad = check_for_update(app_);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("unexpected reply"), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace tv
