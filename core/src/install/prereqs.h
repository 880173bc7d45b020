// The game's prerequisites installer, run after an install until one run has
// succeeded in a game directory.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "util/error.h"

namespace tv {

// Runs a program with arguments, inheriting our working directory,
// environment and standard streams, and returns its exit code.
using ProgramRunner =
    std::function<Result<int>(const std::filesystem::path& program, const std::vector<std::string>& args)>;

// Spawns the program and waits for it.
Result<int> run_program_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args);

// A runner that spawns each program with this environment and waits for it.
ProgramRunner program_runner_with_environment(platform::EnvBlock environment);

// The installer below the game directory when it is a regular file.
std::optional<std::filesystem::path> prereq_installer_path(const std::filesystem::path& game_dir);

// The marker written after a successful run.
std::filesystem::path prereqs_marker_path(const std::filesystem::path& game_dir);

// Whether the installer exit code means success: 0, 1638 (another version
// already installed) and 3010 (success, restart required).
bool prereq_exit_succeeded(int code);

// Runs the installer with "/quiet" "/norestart" unless it is absent or the
// marker says an earlier run succeeded. Returns whether it ran; a failed run
// leaves no marker, so the next call runs it again. Errors only for a start
// or wait that failed, and a marker that could not be written.
Result<bool> run_prerequisites(const std::filesystem::path& game_dir,
                               const ProgramRunner& runner = run_program_and_wait);

}  // namespace tv
