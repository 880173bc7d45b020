// The bodies of the page's commands, one file per group. The dispatcher
// reads each command's arguments and hands them over; a body answers a JSON
// value or an error text, which the page receives as a rejection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.h"
#include "shell/shell.h"
#include "util/json.h"

namespace tv::gui {

using CommandResult = std::expected<json::Value, std::string>;

struct SaveSettingsArgs {
  std::optional<std::string> channel;
  std::optional<std::string> install_dir;
  std::optional<std::uint64_t> bandwidth_limit;
  std::optional<bool> auto_update;
};

// view.cpp
CommandResult get_view(AppState& state);
// account.cpp
CommandResult sign_in(const shell::AppHandle& app, AppState& state);
CommandResult sign_out(AppState& state);
CommandResult server_status(AppState& state);
CommandResult news(AppState& state);
// settings.cpp
CommandResult save_settings(AppState& state, const SaveSettingsArgs& args);
CommandResult check_update(AppState& state);
// install.cpp
CommandResult start_install(const shell::AppHandle& app, AppState& state, bool verify);
CommandResult pause_install(AppState& state, bool paused);
CommandResult cancel_install(AppState& state);
// game_files.cpp
CommandResult rollback(AppState& state);
CommandResult uninstall(AppState& state);
CommandResult launch(const shell::AppHandle& app, AppState& state);
// site.cpp
CommandResult open_site(const shell::AppHandle& app, AppState& state, const std::string& path);
CommandResult self_update(const shell::AppHandle& app, AppState& state, bool install_now);
// The shell's updater plugin over the same self-update.
shell::UpdaterPlugin updater_plugin();

// A fresh View as the answer; the caller must not hold core_app.
CommandResult view_answer(AppState& state);

// The value with the keys of every object in ascending byte order, as the
// page expects of the answers built as maps.
json::Value sorted_keys(json::Value v);

// The text a failed server request shows: the error's outermost text, which
// for a transport failure is "can't reach Thornvale's servers: {}" and for an
// error answer the server's message alone.
std::string api_error_text(Error error);

}  // namespace tv::gui
