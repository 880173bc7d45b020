/*
 * Answers a command that has no body yet with an error that names the command.
 */
#include <fmt/format.h>

#include "commands/commands.h"

namespace tv::gui {

CommandResult not_built_yet(AppState& state, std::string_view command) {
  auto app = state.core_app.lock();
  return std::unexpected(fmt::format("{} is not built yet", command));
}

}  // namespace tv::gui
