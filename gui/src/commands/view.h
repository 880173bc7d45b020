// The View record: what the page renders from, gathered under the core-state
// lock in one go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app_state.h"
#include "shell/shell.h"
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
// From a copy of the core state; the disk is read now.
View build_view(bool busy, const CoreFacts& core);
CoreFacts core_facts(const App& core);

// The page's get_view, as its message arrives on the main thread: answered
// with the other calls waiting for a View, at its place in core_app's queue
// or, while busy is set, at once from the running install's facts.
void dispatch_get_view(shell::Responder reply, const shell::AppHandle& app, std::shared_ptr<AppState> state);
// Another command has arrived: a later get_view queues behind it.
void close_view_batch(AppState& state);

// start_install's one atomic claim of busy; false when it was set already.
bool claim_busy(AppState& state);
// The install task, holding core_app: what get_view shows until it ends.
// Called once it has the lock and again before it lets it go.
void publish_install_facts(const shell::AppHandle& app, const std::shared_ptr<AppState>& state, const App& core);

}  // namespace tv::gui
