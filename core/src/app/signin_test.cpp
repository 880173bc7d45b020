#include "app/signin.h"

#include <thread>

#include <gtest/gtest.h>

#include "auth/token_store.h"
#include "platform/credential_vault.h"
#include "testing/browser.h"
#include "testing/test_app.h"
#include "testing/test_server.h"
#include "testing/test_support.h"
#include "util/codec.h"

namespace tv {
namespace {

using testing::browse;
using testing::get_request;
using testing::parse_opened_page;

// The App's half of the sign-in: the token lands in the App and in the vault
// entry of the App's environment, or, when the vault refuses it, nowhere.
class AppSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server.Post("/v1/launcher/token", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(reply_, "application/json");
    });
    server_.start();
    app_.api.base_url = server_.base();
  }
  void TearDown() override {
    if (browser_.joinable()) browser_.join();
  }

  // A browser that calls back with the page's state at once.
  OpenPage calling_back() {
    return [this](const std::string& url) -> Result<void> {
      auto opened = parse_opened_page(url);
      browser_ = std::thread(
          [this, opened] { page_ = browse(opened.port, get_request("/callback?code=c&state=" + opened.state)); });
      return {};
    };
  }

  std::shared_ptr<platform::MemoryCredentialVault> vault_ = std::make_shared<platform::MemoryCredentialVault>();
  testing::TempDir data_;
  testing::TestServer server_;
  App app_ = testing::test_app(data_.path(), vault_);
  std::string reply_ = R"({"token":"tok-123"})";
  std::thread browser_;
  std::string page_;
};

TEST_F(AppSignIn, StoresTheTokenForTheAppsEnvironment) {
  app_.settings.environment = Environment::staging;
  auto r = sign_in(app_, calling_back());
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(app_.api.token, "tok-123");
  EXPECT_TRUE(*vault_->read(token_target_name(Environment::staging)));
  EXPECT_FALSE(*vault_->read(token_target_name(Environment::production)));
}

TEST_F(AppSignIn, EachStepTakesTheAppOnItsOwn) {
  int steps = 0;
  auto r = sign_in(
      [&](const std::function<void(App&)>& step) {
        ++steps;
        step(app_);
      },
      calling_back());
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(steps, 3);  // the environment, the client copy, the store
  EXPECT_EQ(app_.api.token, "tok-123");
}

TEST_F(AppSignIn, RefusedStoreKeepsThePreviousToken) {
  app_.api.token = "previous";
  vault_->set_failure(Error("vault locked"));
  auto r = sign_in(app_, calling_back());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "save the sign-in to Windows Credential Manager");
  EXPECT_EQ(app_.api.token, "previous");
}

// The token would go into the Authorization header of every later request:
// one with a CR/LF fails the exchange and is never stored.
TEST_F(AppSignIn, ATokenWithALineBreakFailsTheExchange) {
  app_.api.token = "previous";
  reply_ = R"({"token":"tok\r\nX-Injected: 1"})";
  auto r = sign_in(app_, calling_back());
  browser_.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "can't reach Thornvale's servers: unexpected reply: the account token holds a control character");
  EXPECT_EQ(page_, page_answer(answer_page("Sign-in failed", html_escape(r.error().message()))));
  EXPECT_EQ(app_.api.token, "previous");
  EXPECT_TRUE(vault_->entries().empty());
}

}  // namespace
}  // namespace tv
