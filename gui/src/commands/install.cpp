#include "commands/commands.h"

namespace tv::gui {

CommandResult start_install(const shell::AppHandle&, AppState& state, bool) {
  return not_built_yet(state, "start_install");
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
