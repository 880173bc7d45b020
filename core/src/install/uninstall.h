// Removing the installed build while keeping every other file (saves among
// them), without following a symbolic link out of the game directory.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "util/error.h"

namespace tv {

inline constexpr std::string_view kUninstallJournalFileName = "uninstall-journal.json";

// The uninstall journal in the game directory's launcher folder: the install
// index renamed, so that one rename both forgets the installed build and
// records which files are to go. No disk access.
std::filesystem::path uninstall_journal_path(const std::filesystem::path& game_dir);

// Under the game directory's lock, finishes an update or roll back cut
// short (refusing, with nothing deleted, when it cannot), then deletes the
// files that the install index records (its manifest's and any others in its
// `files`), the launcher folder and every folder left empty, all from an
// uninstall journal made durable before the first deletion. A file of the
// installed build that cannot be deleted (held open by another program)
// stops the uninstall before anything is deleted, naming the file. An
// uninstall cut short is finished by the next command, or by this one run
// again.
Result<void> remove_installation(const std::filesystem::path& game_dir);

// Carries out the uninstall journal, if there is one, for a caller that holds
// the game directory's lock and goes on to use the launcher folder: its lock
// file stays. A journal that cannot be parsed deletes no game file, as an
// unparsable install index names none; one that cannot be read is an error.
Result<void> finish_pending_uninstall(const std::filesystem::path& game_dir);

// Removes every folder at or below `dir` that is or becomes empty, bottom up.
// Symbolic links are neither followed nor removed.
void prune_empty_dirs(const std::filesystem::path& dir);

// --- For tests ---------------------------------------------------------------

enum class UninstallStep { WriteJournal, Delete, ClearLauncherFolder, DeleteJournal };
// Called just before each step with the path it changes; an error stops the
// uninstall there, as a crash would.
using UninstallHook = std::function<Result<void>(UninstallStep step, const std::filesystem::path& target)>;
Result<void> remove_installation(const std::filesystem::path& game_dir, const UninstallHook& hook);

}  // namespace tv
