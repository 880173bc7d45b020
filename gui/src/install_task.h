// The window program's install task: the install under the core-state lock,
// every engine report as an "install-progress" event, and the final
// "install-done" or "install-error".
#pragma once

#include <memory>

#include "app_state.h"
#include "install/engine/engine.h"
#include "shell/shell.h"
#include "util/error.h"
#include "util/json.h"

namespace tv::gui {

// Appends the compact text of "install-progress": its nine keys in field
// order.
void append_progress_text(std::string& out, const InstallProgress& p);
// Keys in byte order; "cancelled" exactly for the engine's Cancelled error.
json::Value error_payload(const Error& e);

// The progress callback: one event per report, no throttling, failures
// swallowed. The engine makes one report at a time.
class EmitProgress {
 public:
  explicit EmitProgress(shell::AppHandle app) : app_(std::move(app)) {}
  void operator()(const InstallProgress& p);

 private:
  shell::AppHandle app_;
  std::string text_;
};

// Locks core_app, installs the channel's current build, releases the lock,
// clears busy and then emits the outcome, in that order.
void run_install_task(shell::AppHandle app, bool verify, std::shared_ptr<InstallControl> control);

}  // namespace tv::gui
