// Status, browser sign-in and sign-out as the console program does them,
// with a stub browser first on PATH and the account token in the private
// keyring of this test run.
#include <gtest/gtest.h>

#include "support.h"

namespace tv::e2e {
namespace {

class Account : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testing::TempDir;
    write_tree(root_->path() / "src", {{"Thornvale.exe", "game"}});
    make_build(root_->path() / "src", root_->path() / "store", "B1");
    server_ = new Devserver(root_->path() / "server", server_config(root_->path() / "store", "B1"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
  }

  void SetUp() override {
    server_->set_faults("{}");
    fs::create_directories(tmp_ / "bin");
    env_.set("PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin");
  }

  void TearDown() override {
    // The keyring is shared by the tests of this program: leave it signed out.
    server_->set_faults("{}");
    run_cli({"signout"}, env_);
    run_cli({"--staging", "signout"}, env_);
  }

  // A browser that records how it was called and follows the sign-in page's
  // redirect back to the launcher, as a real browser would.
  void following_browser() {
    write_script(tmp_ / "bin" / "xdg-open",
                 "printf '%s\\n' \"$#\" \"$1\" > \"" + (tmp_ / "browser-args").string() + "\"\n"
                 "exec curl -sSL -o \"" + (tmp_ / "browser-page").string() + "\" \"$1\"\n");
  }

  RunResult cli(const std::vector<std::string>& args) { return run_cli(args, env_, 30s); }

  json::Value status(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"status"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = cli(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return parse_json(r.out);
  }

  static testing::TempDir* root_;
  static Devserver* server_;
  testing::TempDir tmp_;
  CliEnv env_{tmp_ / "data"};
};

testing::TempDir* Account::root_ = nullptr;
Devserver* Account::server_ = nullptr;

TEST_F(Account, SignInThroughTheBrowserThenStatusThenSignOut) {
  following_browser();
  RunResult r = cli({"signin"});
  ASSERT_EQ(r.code, 0) << r.err;

  // "Opening {url}" and then "Signed in."; the browser got that very address
  // as its one argument, with all three pairs.
  ASSERT_TRUE(r.out.starts_with("Opening ")) << r.out;
  std::string url = r.out.substr(8, r.out.find('\n') - 8);
  EXPECT_EQ(r.out, "Opening " + url + "\nSigned in.\n");
  EXPECT_TRUE(url.starts_with(server_->base() + "/launcher/signin?challenge=")) << url;
  EXPECT_NE(url.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
  EXPECT_NE(url.find("%2Fcallback&state="), std::string::npos);
  EXPECT_EQ(testing::read_file(tmp_ / "browser-args"), "1\n" + url + "\n");
  EXPECT_NE(testing::read_file(tmp_ / "browser-page").find("You're signed in"), std::string::npos);

  json::Value s = status();
  EXPECT_TRUE(s.find("signedIn")->as_bool());
  EXPECT_EQ(s.find("server")->find("account")->find("email")->as_string(), "player@example.test");

  server_->clear_requests();
  r = cli({"signout"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(server_->requests("/v1/auth/signout", 1).size(), 1u);
  EXPECT_FALSE(status().find("signedIn")->as_bool());
}

TEST_F(Account, UnauthorizedStatusClearsTheStoredToken) {
  following_browser();
  ASSERT_EQ(cli({"signin"}).code, 0);
  server_->set_faults(R"({"statusUnauthorized": true})");
  // Held when the command began, so still reported as signed in.
  EXPECT_EQ(status(), parse_json(R"({"server": null, "signedIn": true})"));
  server_->set_faults("{}");
  EXPECT_EQ(status(), parse_json(R"({"server": null, "signedIn": false})"));
}

TEST_F(Account, UnreachableServerIsNullAndNeverAFailure) {
  following_browser();
  ASSERT_EQ(cli({"signin"}).code, 0);
  server_->set_faults(R"({"rules": [{"path": "/v1/launcher/status", "status": 503}]})");
  EXPECT_EQ(status(), parse_json(R"({"server": null, "signedIn": true})"));
  server_->set_faults("{}");
  EXPECT_TRUE(status().find("signedIn")->as_bool());  // a 503 leaves the token alone
}

TEST_F(Account, StagingAndProductionKeepTheirOwnSignIn) {
  following_browser();
  RunResult r = cli({"--staging", "signin"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Opening " + server_->staging_base() + "/launcher/signin?")) << r.out;
  EXPECT_TRUE(status({"--staging"}).find("signedIn")->as_bool());
  EXPECT_FALSE(status().find("signedIn")->as_bool());
}

TEST_F(Account, FailedSignInsReportAndStoreNothing) {
  struct Case {
    std::string name, faults, browser, error;
  };
  const std::string follow = "exec curl -sL -o /dev/null \"$1\" 2>/dev/null\n";
  const Case cases[] = {
      {"player cancels", R"({"signinError": "access_denied"})", follow, "sign-in was cancelled: access_denied"},
      {"forged state", R"({"signinWrongState": true})", follow, "sign-in state did not match"},
      {"browser never calls back", "{}", "exit 0\n", "sign-in timed out"},
  };
  env_.set("THORNVALE_TEST_SIGNIN_DEADLINE_MS", "1500");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set_faults(c.faults);
    write_script(tmp_ / "bin" / "xdg-open", c.browser);
    RunResult r = cli({"signin"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_TRUE(r.out.starts_with("Opening ")) << r.out;
    EXPECT_EQ(r.out.find("Signed in."), std::string::npos);
    server_->set_faults("{}");
    EXPECT_FALSE(status().find("signedIn")->as_bool());
  }
}

TEST_F(Account, NoBrowserAtAllStillWaitsForTheCallback) {
  env_.set("THORNVALE_TEST_SIGNIN_DEADLINE_MS", "300");
  env_.set("PATH", (tmp_ / "bin").string());  // not even the system's opener
  RunResult r = cli({"signin"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: sign-in timed out\n");
}

}  // namespace
}  // namespace tv::e2e
