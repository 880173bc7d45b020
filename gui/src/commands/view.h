// The View record: what the page renders from, gathered under the core-state
// lock in one go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app_state.h"
#include "config/settings.h"
#include "util/json.h"

namespace tv::gui {

inline constexpr std::string_view kLauncherVersion = "0.1.0";

// Field order is the key order of the page's JSON.
struct View {
  Environment environment = Environment::production;
  std::string version{kLauncherVersion};
  bool signed_in = false;
  Settings settings;
  std::string install_dir;
  std::optional<std::string> installed_build;
  bool game_installed = false;
  std::optional<std::uint64_t> free_bytes;
  bool busy = false;
};

json::Value to_json(const View& view);

// From the App that the caller holds under core_app. Never fails: what
// cannot be read becomes null or false.
View build_view(const AppState& state, const App& core);

}  // namespace tv::gui
