/*
 * Finds the game's prerequisites installer under a game directory, runs it through a replaceable
 * runner and writes a marker file once a run succeeds. run_prerequisites checks for the installer
 * before it checks for the marker, so a game with no installer never reads or writes the marker.
 * The runner's exit code, judged by prereq_exit_succeeded, decides whether the marker is written.
 */
#include "install/prereqs.h"

#include "platform/files.h"
#include "platform/process.h"

namespace tv {

Result<int> run_program_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args) {
  TV_ASSIGN(platform::Process process, platform::spawn_process({.program = program, .args = args}));
  return platform::wait_process(process);
}

ProgramRunner program_runner_with_environment(platform::EnvBlock environment) {
  // The environment is moved into the closure once, and every call of the returned runner spawns
  // with that captured block.
  return [environment = std::move(environment)](const std::filesystem::path& program,
                                                const std::vector<std::string>& args) -> Result<int> {
    TV_ASSIGN(platform::Process process,
              platform::spawn_process({.program = program, .args = args, .environment = environment}));
    return platform::wait_process(process);
  };
}

std::optional<std::filesystem::path> prereq_installer_path(const std::filesystem::path& game_dir) {
  auto path = game_dir / "Engine" / "Extras" / "Redist" / "en-us" / "UEPrereqSetup_x64.exe";
  if (auto meta = platform::file_metadata(path); meta && meta->is_file()) return path;
  return std::nullopt;
}

std::filesystem::path prereqs_marker_path(const std::filesystem::path& game_dir) {
  return game_dir / ".prereqs-done";
}

bool prereq_exit_succeeded(int code) { return code == 0 || code == 1638 || code == 3010; }

Result<bool> run_prerequisites(const std::filesystem::path& game_dir, const ProgramRunner& runner) {
  auto installer = prereq_installer_path(game_dir);
  if (!installer) return false;

  auto marker = prereqs_marker_path(game_dir);
  // Any metadata at the marker path counts as done, even a folder's; only a failed lookup lets the
  // installer run.
  if (platform::file_metadata(marker)) return false;

  TV_ASSIGN(int code, runner(*installer, {"/quiet", "/norestart"}));
  if (prereq_exit_succeeded(code)) {
    // A plain write, not an atomic one: the marker holds two bytes and a torn
    // write only means the installer runs once more.
    TV_TRY(platform::write_file_synced(marker, "ok"));
  }
  // True whenever the installer ran, even with a failing code; only a failed spawn, wait or marker
  // write comes back as an error.
  return true;
}

}  // namespace tv
