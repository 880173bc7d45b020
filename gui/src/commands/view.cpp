#include "commands/commands.h"

namespace tv::gui {

CommandResult get_view(AppState& state) { return not_built_yet(state, "get_view"); }

}  // namespace tv::gui
