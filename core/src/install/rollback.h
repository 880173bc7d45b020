// Undoing installs: bringing back the files that the last swap set aside, and
// removing the installed build while keeping every other file (saves among
// them). Neither follows a symbolic link out of the game directory.
#pragma once

#include <filesystem>
#include <vector>

#include "util/error.h"

namespace tv {

// Moves every file of the previous folder back to its place in the game
// directory, removes the previous folder and deletes the install index, so
// the installed build reads as none. Fails with "there is no earlier build to
// go back to" when there is no previous folder. Stops at the first failing
// move; what has moved stays moved and the rest waits in the previous folder.
Result<void> restore_previous_build(const std::filesystem::path& game_dir);

// Appends the path, relative to `root`, of every entry below `dir` that is
// not a folder, depth first in the order the system lists them. Symbolic
// links are listed, never descended into.
Result<void> list_files_under(const std::filesystem::path& dir, const std::filesystem::path& root,
                              std::vector<std::filesystem::path>& out);

// Deletes the files that the installed manifest lists, the launcher folder
// and every folder left empty. Whatever cannot be deleted stays.
void remove_installation(const std::filesystem::path& game_dir);

// Removes every folder at or below `dir` that is or becomes empty, bottom up.
// Symbolic links are neither followed nor removed.
void prune_empty_dirs(const std::filesystem::path& dir);

}  // namespace tv
