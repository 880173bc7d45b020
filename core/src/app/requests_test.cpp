/*
 * Tests the App's server requests against a local test server. query_status is run with each kind
 * of failure, checking that only a 401 clears the token in the App and in the vault.
 * fetch_channel_info is checked with the settings' channel. sign_out_account must post to the
 * server and clear the token even when the server fails or cannot be reached.
 */
#include "app/requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/token_store.h"
#include "platform/credential_vault.h"
#include "testing/test_app.h"
#include "testing/test_server.h"
#include "testing/test_support.h"

namespace tv {
namespace {

using ::testing::StartsWith;
using tv::testing::TestServer;

// Every App here starts signed in with the token "acct" in its vault.
class AppRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.save_token(Environment::production, "acct")); }

  // Built over the shared vault, so it loads the token SetUp stored, then pointed at `base`. The
  // timeout lets the hanging case fail quickly.
  App app_for(const std::string& base, std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000)) {
    App app = testing::test_app(data_.path(), vault_, timeout);
    app.api.base_url = base;
    return app;
  }

  bool vault_has_token() { return store_.load_token(Environment::production).has_value(); }

  std::shared_ptr<platform::MemoryCredentialVault> vault_ = std::make_shared<platform::MemoryCredentialVault>();
  TokenStore store_{vault_, std::nullopt};
  testing::TempDir data_;
};

TEST_F(AppRequestsTest, OnlyA401SignsOut) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool hang;
    ErrorKind kind;
    bool token_kept;
  };
  for (const Case& c : {
           // A 200 without an account and a timeout both fail as Network errors, not Api errors,
           // so neither is treated as a 401.
           Case{"unauthorized", 401, R"({"error":{"code":"unauthorized","message":"Please sign in again."}})",
                false, ErrorKind::Api, false},
           Case{"forbidden", 403, "{}", false, ErrorKind::Api, true},
           Case{"server_error", 500, "oops", false, ErrorKind::Api, true},
           Case{"null_account", 200, R"({"account":null,"channels":[]})", false, ErrorKind::Network, true},
           Case{"timeout", 200, "", true, ErrorKind::Network, true},
       }) {
    // Restores the token each round, since the 401 case removed it.
    ASSERT_TRUE(store_.save_token(Environment::production, "acct"));
    TestServer srv;
    srv.server.Get("/v1/launcher/status", [&](const httplib::Request&, httplib::Response& res) {
      if (c.hang) srv.hang();
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    srv.start();
    // 200 ms lets the hanging handler time out quickly; the other cases get 10 s.
    App app = app_for(srv.base(), std::chrono::milliseconds(c.hang ? 200 : 10'000));
    ASSERT_EQ(app.api.token, "acct");

    auto r = query_status(app);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    if (c.kind == ErrorKind::Api) {
      EXPECT_EQ(r.error().api_failure()->status, c.status);
    }
    // token_kept is false only for the 401 case, and the App and the vault must agree on it.
    EXPECT_EQ(app.api.token.has_value(), c.token_kept) << c.name;
    EXPECT_EQ(vault_has_token(), c.token_kept) << c.name;
  }
}

TEST_F(AppRequestsTest, QueryStatusReturnsTheStatus) {
  TestServer srv;
  srv.server.Get("/v1/launcher/status", [&](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_header_value("Authorization"), "Bearer acct");
    res.set_content(R"({"account":{"id":"u","email":"e","verified":true},"channels":["release"]})",
                    "application/json");
  });
  srv.start();
  App app = app_for(srv.base());
  auto r = query_status(app);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->channels, std::vector<std::string>{"release"});
  EXPECT_EQ(app.api.token, "acct");
}

TEST_F(AppRequestsTest, ChannelInfoAsksForTheSettingsChannel) {
  TestServer srv;
  srv.server.Get("/v1/launcher/channels/beta", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"channel":"beta","build":"b9","manifest":"u","manifestSha256":"h","totalBytes":1,)"
                    R"("dlToken":"d","dlTokenExpires":0})",
                    "application/json");
  });
  srv.start();
  App app = app_for(srv.base());
  app.settings.channel = "beta";
  auto c = fetch_channel_info(app);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->build, "b9");

  app.settings.channel = "gone";
  auto missing = fetch_channel_info(app);
  ASSERT_FALSE(missing);
  // The test server has no route for this channel, so it answers 404, which shows as the generic
  // server message.
  EXPECT_EQ(missing.error().message(), "Something went wrong on Thornvale's servers.");
}

TEST_F(AppRequestsTest, SignOutTellsTheServerThenClearsTheToken) {
  std::vector<std::string> seen;
  TestServer srv;
  srv.server.Post("/v1/auth/signout", [&](const httplib::Request& req, httplib::Response& res) {
    // Records the token header and body of each post, to show that the second sign-out was still
    // sent, without a token.
    seen.push_back(req.get_header_value("Authorization") + "|" + req.body);
    res.status = 500;  // ignored
  });
  srv.start();
  App app = app_for(srv.base());
  ASSERT_TRUE(sign_out_account(app));
  EXPECT_EQ(app.api.token, std::nullopt);
  EXPECT_FALSE(vault_has_token());

  // Already signed out: still posted, without a token.
  ASSERT_TRUE(sign_out_account(app));
  // The second post has an empty Authorization value because the token was already cleared.
  EXPECT_EQ(seen, (std::vector<std::string>{"Bearer acct|{}", "|{}"}));
}

TEST_F(AppRequestsTest, SignOutWithTheServerUnreachableStillSignsOut) {
  // The server is started and stopped to get a port that nothing listens on anymore.
  int closed_port;
  {
    TestServer srv;
    srv.start();
    closed_port = srv.port();
  }
  App app = app_for(fmt::format("http://127.0.0.1:{}", closed_port));
  ASSERT_EQ(app.api.token, "acct");
  // The failed post is ignored; only the local clearing decides the result.
  ASSERT_TRUE(sign_out_account(app));
  EXPECT_EQ(app.api.token, std::nullopt);
  EXPECT_FALSE(vault_has_token());
}

}  // namespace
}  // namespace tv
