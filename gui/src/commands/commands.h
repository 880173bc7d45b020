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

// The core-state lock as a body holds it.
using CoreGuard = shell::AsyncMutex<App>::Guard;

// How a body answers its call: exactly once, from whichever worker it ends on.
using Answer = std::move_only_function<void(CommandResult)>;

// One call on its way through its body, which may carry it into a
// continuation. A body never waits for core_app on a worker: it asks for the
// lock with with_core or core_then, and its task is queued in arrival order
// and resumed on the pool when the lock is handed to it.
struct CommandCall {
  shell::AppHandle app;
  std::shared_ptr<AppState> state;
  Answer answer;
  // The call's place in core_app's queue, taken when the page's message
  // arrived, so that calls are served in the order the page sent them; the
  // body's first lock uses it. Given up if the body never asks.
  std::optional<shell::AsyncMutex<App>::Place> place;

  // Runs `step(AppState&, App&)` with the lock and answers its result
  // before the lock goes on, so these calls are answered in their order.
  template <typename F>
  void with_core(F step) && {
    std::move(*this).core_then([step = std::move(step)](CommandCall call, CoreGuard core) mutable {
      call.answer(step(*call.state, *core));
    });
  }
  // Runs `step(CommandCall, CoreGuard)` with the lock; the step answers.
  template <typename F>
  void core_then(F step) && {
    AppState& state = *this->state;
    std::optional<shell::AsyncMutex<App>::Place> reserved = std::exchange(place, std::nullopt);
    shell::TaskRuntime& runtime = app.runtime();
    auto then = [call = std::move(*this), step = std::move(step)](CoreGuard core) mutable {
      step(std::move(call), std::move(core));
    };
    if (reserved) std::move(*reserved).then(runtime, std::move(then));
    else state.core_app.lock_then(runtime, std::move(then));
  }
};

// account.cpp
void sign_in(CommandCall call);
void sign_out(CommandCall call);
void server_status(CommandCall call);
void news(CommandCall call);
// settings.cpp
void save_settings(CommandCall call, const SaveSettingsArgs& args);
void check_update(CommandCall call);
// install.cpp
CommandResult start_install(const shell::AppHandle& app, AppState& state, bool verify);
CommandResult pause_install(AppState& state, bool paused);
CommandResult cancel_install(AppState& state);
// game_files.cpp
void rollback(CommandCall call);
void uninstall(CommandCall call);
void launch(CommandCall call);
// site.cpp
void open_site(CommandCall call, std::string path);
void self_update(CommandCall call, bool install_now);
// The shell's updater plugin over the same self-update.
shell::UpdaterPlugin updater_plugin();

// A fresh View as the answer, from the App its caller holds.
CommandResult view_answer(AppState& state, const App& core);

// The value with the keys of every object in ascending byte order, as the
// page expects of the answers built as maps.
json::Value sorted_keys(json::Value v);

// The text a failed server request shows: the error's outermost text, which
// for a transport failure is "can't reach Thornvale's servers: {}" and for an
// error answer the server's message alone.
std::string api_error_text(Error error);

}  // namespace tv::gui
