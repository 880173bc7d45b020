// The console program: options, the command word, dispatch and the failure
// report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tv {

// The program's main function: runs one command and returns the exit code,
// 0 on success; on failure "Error: " and the error's report on stderr, and 1.
int cli_main(int argc, char** argv);

// Runs the command line `args` (without the program's path). The word "help"
// as the command, or "--help" anywhere, prints the usage on stdout instead.
Result<void> run_cli(std::vector<std::string> args);

// The usage: the commands and the options, one line each.
std::string usage_text();

// Removes the first argument equal to `name` and the one after it; returns
// that value, or none when the option is absent or last.
std::optional<std::string> take_option(std::vector<std::string>& args, std::string_view name);

}  // namespace tv
