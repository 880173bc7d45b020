#include "commands/commands.h"
#include "commands/view.h"
#include "install_task.h"

namespace tv::gui {

CommandResult start_install(const shell::AppHandle& app, AppState& state, bool verify) {
  // One atomic claim: of two overlapping calls exactly one starts an install.
  if (!claim_busy(state)) return std::unexpected(std::string("an install is already running"));
  auto control = std::make_shared<InstallControl>();
  {
    // In place before the task starts, so a pause or cancel sent right after
    // this answer reaches the new install.
    auto current = state.install_control.lock();
    *current = control;
  }
  app.runtime().spawn([app, verify, control]() mutable { run_install_task(app, verify, std::move(control)); });
  return nullptr;
}

// Both take only install_control, which no one holds across a wait, so they
// answer at once while an install holds the core state.
CommandResult pause_install(AppState& state, bool paused) {
  auto control = state.install_control.lock();
  (*control)->paused = paused;
  return nullptr;
}

CommandResult cancel_install(AppState& state) {
  auto control = state.install_control.lock();
  (*control)->cancelled = true;
  (*control)->paused = false;
  return nullptr;
}

}  // namespace tv::gui
