#include "commands/commands.h"

namespace tv::gui {

CommandResult open_site(const shell::AppHandle&, AppState& state, const std::string&) {
  return not_built_yet(state, "open_site");
}
CommandResult self_update(const shell::AppHandle&, AppState& state, bool) {
  return not_built_yet(state, "self_update");
}

}  // namespace tv::gui
