#include "commands/commands.h"

namespace tv::gui {

CommandResult save_settings(AppState& state, const SaveSettingsArgs&) { return not_built_yet(state, "save_settings"); }
CommandResult check_update(AppState& state) { return not_built_yet(state, "check_update"); }

}  // namespace tv::gui
