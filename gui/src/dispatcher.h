// The layer between the shell and the command bodies: the table of the
// page's fifteen commands, the reading of their arguments and the task in
// which each call runs.
#pragma once

#include <span>
#include <string_view>

#include "shell/shell.h"

namespace tv::gui {

// Takes the call over when its name is one of the table's (exact, case-
// sensitive) and starts a task that reads the arguments, runs the body and
// answers once; false for any other name. Reads nothing, takes no lock and
// never waits.
bool dispatch_command(shell::Call& call, const shell::AppHandle& app);

// The table's names, in its order.
std::span<const std::string_view> command_names();

}  // namespace tv::gui
