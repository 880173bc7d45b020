/*
 * Tests create_app, set_token and write_settings against a memory vault and a temporary data
 * folder. They check which environment's token is loaded, stored and removed, that a failed vault
 * write leaves the App's token alone, and that a token holding a line break is never sent.
 */
#include "app/app.h"

#include <mutex>

#include <gtest/gtest.h>

#include "app/requests.h"
#include "testing/test_server.h"
#include "testing/test_support.h"
#include "util/text.h"

namespace tv {
namespace {

using platform::MemoryCredentialVault;
using tv::testing::read_file;
using tv::testing::TempDir;
using tv::testing::write_file;

class AppTest : public ::testing::Test {
 protected:
  App create(std::optional<Environment> override, std::optional<std::filesystem::path> token_file = std::nullopt) {
    return create_app(override, AppServices{.vault = vault_, .http = http_, .data_dir = dir_.path(),
                                            .token_file = std::move(token_file)});
  }
  // Stores straight into the shared vault, without a token file, so a later create() finds the
  // token as a previous run would have left it.
  bool save_token(Environment env, std::string_view token) {
    return TokenStore(vault_, std::nullopt).save_token(env, token).has_value();
  }

  // Reads the vault entry of `env` back as text by decoding the secret from little-endian UTF-16
  // bytes. Gives nullopt when there is no entry.
  std::optional<std::string> stored(Environment env) {
    auto entries = vault_->entries();
    auto it = entries.find(token_target_name(env));
    if (it == entries.end()) return std::nullopt;
    return utf16_to_utf8(*utf16_from_le_bytes(it->second.secret));
  }

  std::shared_ptr<MemoryCredentialVault> vault_ = std::make_shared<MemoryCredentialVault>();
  std::shared_ptr<HttpClient> http_ = HttpClient::create();
  TempDir dir_;
};

TEST_F(AppTest, CreateWithoutSettingsOrToken) {
  App app = create(std::nullopt);
  EXPECT_EQ(app.settings, Settings{});
  EXPECT_EQ(app.api.environment, Environment::production);
  EXPECT_EQ(app.api.base_url, api_base(Environment::production));
  EXPECT_EQ(app.api.token, std::nullopt);
  EXPECT_FALSE(signed_in(app));
  EXPECT_EQ(app.api.http, http_);
  EXPECT_EQ(app.data_dir, dir_.path());
  // With no settings file, the game folder defaults to "Game" inside the data folder.
  EXPECT_EQ(game_dir(app), dir_ / "Game");
}

// The file says production with a beta channel. The staging override must pick the staging token,
// keep the channel, and be written out by write_settings.
TEST_F(AppTest, TheOverrideWinsAndIsStoredByTheNextWrite) {
  write_file(dir_ / "launcher-settings.json", R"({"environment": "production", "channel": "beta"})");
  ASSERT_TRUE(save_token(Environment::staging, "staging-token"));
  ASSERT_TRUE(save_token(Environment::production, "production-token"));

  App app = create(Environment::staging);
  EXPECT_EQ(app.settings.environment, Environment::staging);
  EXPECT_EQ(app.settings.channel, "beta");
  EXPECT_EQ(app.api.environment, Environment::staging);
  EXPECT_EQ(app.api.base_url, api_base(Environment::staging));
  EXPECT_EQ(app.api.token, "staging-token");

  ASSERT_TRUE(write_settings(app));
  EXPECT_NE(read_file(dir_ / "launcher-settings.json").find("\"environment\": \"staging\""), std::string::npos);
}

TEST_F(AppTest, TheSavedEnvironmentWithoutAnOverride) {
  write_file(dir_ / "launcher-settings.json", R"({"environment": "staging"})");
  ASSERT_TRUE(save_token(Environment::staging, "s"));
  App app = create(std::nullopt);
  EXPECT_EQ(app.api.environment, Environment::staging);
  EXPECT_EQ(app.api.token, "s");
}

TEST_F(AppTest, SetTokenStoresThenSignsOut) {
  App app = create(std::nullopt);
  ASSERT_TRUE(set_token(app, "fresh"));
  EXPECT_EQ(app.api.token, "fresh");
  EXPECT_EQ(stored(Environment::production), "fresh");

  ASSERT_TRUE(set_token(app, std::nullopt));
  EXPECT_EQ(app.api.token, std::nullopt);
  EXPECT_EQ(stored(Environment::production), std::nullopt);

  // Signing out without an entry is still a success.
  ASSERT_TRUE(set_token(app, std::nullopt));
}

// Tokens are keyed by environment: with the staging override, sign-in and sign-out touch only the
// staging entry and leave production's "keep".
TEST_F(AppTest, SetTokenUsesTheSettingsEnvironment) {
  ASSERT_TRUE(save_token(Environment::production, "keep"));
  App app = create(Environment::staging);
  ASSERT_TRUE(set_token(app, "stage"));
  EXPECT_EQ(stored(Environment::staging), "stage");
  ASSERT_TRUE(set_token(app, std::nullopt));
  EXPECT_EQ(stored(Environment::production), "keep");
}

TEST_F(AppTest, AFailedSaveKeepsThePreviousToken) {
  App app = create(std::nullopt);
  ASSERT_TRUE(set_token(app, "old"));

  // A 1281-character token is refused by the vault, so the save fails and the old token stays in
  // both places.
  auto r = set_token(app, std::string(1281, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "save the sign-in to Windows Credential Manager");
  EXPECT_EQ(app.api.token, "old");
  EXPECT_EQ(stored(Environment::production), "old");

  // After this, every vault call fails: a sign-in fails, but the sign-out below still succeeds.
  vault_->set_failure(Error("access denied"));
  EXPECT_FALSE(set_token(app, "other"));
  EXPECT_EQ(app.api.token, "old");

  // A refused deletion still signs the App out.
  ASSERT_TRUE(set_token(app, std::nullopt));
  EXPECT_EQ(app.api.token, std::nullopt);
}

TEST_F(AppTest, ATokenFileAtStartThenASignIn) {
  auto file = dir_ / "token.txt";
  write_file(file, "file-token\n");

  App app = create(std::nullopt, file);
  EXPECT_EQ(app.api.token, "file-token");
  ASSERT_TRUE(set_token(app, "signed-in"));
  EXPECT_EQ(app.api.token, "signed-in");
  EXPECT_EQ(stored(Environment::production), "signed-in");
  // Signing in stores to the vault only. The token file is left as it was, so the next start reads
  // it again.
  EXPECT_EQ(read_file(file), "file-token\n");

  // The next start reads the file again.
  EXPECT_EQ(create(std::nullopt, file).api.token, "file-token");
}

// A CR/LF in a stored token would add headers of their own to every request:
// such a token, from the token file or from the vault, is no token at all.
TEST_F(AppTest, ATokenWithALineBreakNeverReachesARequest) {
  std::vector<std::string> seen;
  std::mutex mu;
  testing::TestServer srv;
  srv.server.Get("/v1/launcher/status", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    for (const auto& [name, value] : req.headers) seen.push_back(name + ": " + value);
    res.status = 500;
  });
  srv.server.set_keep_alive_max_count(1);  // the App's pooled client would hold the server open
  srv.start();

  auto file = dir_ / "token.txt";
  write_file(file, "file-token\r\nX-Injected: 1\n");
  ASSERT_TRUE(save_token(Environment::production, "vault-token\r\nX-Injected: 1"));
  // Runs once with the token file and once without it, so the vault's token is read. Both tokens
  // carry a line break, and both must leave the App signed out.
  for (std::optional<std::filesystem::path> token_file : {std::optional(file), std::optional<std::filesystem::path>()}) {
    App app = create(std::nullopt, token_file);
    EXPECT_FALSE(signed_in(app));
    // The request still goes out, unsigned, so the headers it carries can be checked; the 500
    // answer is ignored.
    app.api.base_url = srv.base();
    (void)query_status(app);
  }
  std::lock_guard lock(mu);
  // Without any request, the header checks below would test nothing.
  ASSERT_FALSE(seen.empty());
  for (const std::string& header : seen) {
    EXPECT_FALSE(header.starts_with("Authorization")) << header;
    EXPECT_FALSE(header.starts_with("X-Injected")) << header;
  }
}

}  // namespace
}  // namespace tv
