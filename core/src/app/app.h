// The core state that both programs build once at start.
#pragma once

#include <optional>
#include <string>

#include "api/api_client.h"
#include "config/settings.h"
#include "util/error.h"

namespace tv {

struct App {
  Settings settings;
  // Built for settings.environment; holds the account token, if any.
  ApiClient api;
};

// Reads the settings, applies the command line's environment override (kept
// in memory, so the next write_settings stores it), loads the token of the
// effective environment and builds the API client for it.
App create_app(std::optional<Environment> environment_override);

// Signs the App in (a token: stored in the vault first) or out (none: the
// vault entry is removed). A failed store leaves the App's token unchanged.
Result<void> set_token(App& app, std::optional<std::string> token);

}  // namespace tv
