// The window program's start: the two options, the core state, the shell
// with its plugins, and the hooks the shell calls back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "shell/shell.h"

namespace tv::gui {

// What the command line asks for: "--staging" anywhere (exactly), and the
// argument after the first "--token-file".
struct StartOptions {
  std::optional<Environment> environment_override;
  std::optional<std::string> token_file;
};
StartOptions scan_options(const std::vector<std::string>& args);

// Never returns: the process ends inside the shell's event loop, or with the
// stop text on stderr and a non-zero status when the shell cannot be built.
[[noreturn]] void run(int argc, char** argv);

// The setup hook: finishes an interrupted swap before the page's first
// command is served; succeeds in every case.
std::expected<void, std::string> setup_app(const shell::AppHandle& app);

// A second start of the program: brings the window "main" back.
void focus_main_window(const shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace tv::gui
