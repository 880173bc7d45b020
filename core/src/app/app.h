// The core state that both programs build once at start, and what it is
// built from.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/api_client.h"
#include "api/http_client.h"
#include "auth/token_store.h"
#include "config/settings.h"
#include "platform/credential_vault.h"
#include "util/error.h"

namespace tv {

// What the App works with. Every member starts as the one the programs use;
// a test names its own.
struct AppServices {
  std::shared_ptr<platform::CredentialVault> vault = platform::system_credential_vault();
  std::shared_ptr<HttpClient> http = shared_http_client();
  // Holds "launcher-settings.json" and, by default, the game folder.
  std::filesystem::path data_dir = resolve_data_dir();
  // Read for the token instead of the vault when set (--token-file).
  std::optional<std::filesystem::path> token_file = token_file_from_environment();
};

struct App {
  Settings settings;
  // Built for settings.environment; holds the account token, if any.
  ApiClient api;
  std::filesystem::path data_dir;
  TokenStore tokens;
};

// Reads the settings, applies the command line's environment override (kept
// in memory, so the next write_settings stores it), loads the token of the
// effective environment and builds the API client for it.
App create_app(std::optional<Environment> environment_override, AppServices services = {});

// Signs the App in (a token: stored in the vault first) or out (none: the
// vault entry is removed). A failed store leaves the App's token unchanged.
Result<void> set_token(App& app, std::optional<std::string> token);

// Whether the App holds an account token.
bool signed_in(const App& app);
// The game folder of the App's settings.
std::filesystem::path game_dir(const App& app);
// Saves the App's settings in its data folder.
Result<void> write_settings(const App& app);

}  // namespace tv
