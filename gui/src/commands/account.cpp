#include "commands/commands.h"

namespace tv::gui {

CommandResult sign_in(const shell::AppHandle&, AppState& state) { return not_built_yet(state, "sign_in"); }
CommandResult sign_out(AppState& state) { return not_built_yet(state, "sign_out"); }
CommandResult server_status(AppState& state) { return not_built_yet(state, "server_status"); }
CommandResult news(AppState& state) { return not_built_yet(state, "news"); }

}  // namespace tv::gui
