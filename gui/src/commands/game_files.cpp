#include "commands/commands.h"

namespace tv::gui {

CommandResult rollback(AppState& state) { return not_built_yet(state, "rollback"); }
CommandResult uninstall(AppState& state) { return not_built_yet(state, "uninstall"); }
CommandResult launch(const shell::AppHandle&, AppState& state) { return not_built_yet(state, "launch"); }

}  // namespace tv::gui
