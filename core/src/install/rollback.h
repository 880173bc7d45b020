// Going back one build: the files that the last swap set aside return to
// their places. Nothing here follows a symbolic link out of the game
// directory.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "util/error.h"

namespace tv {

// Under the game directory's lock, moves every file of the previous folder
// back to its place in the game directory, makes the index of the build that
// the last swap replaced the installed one (or, when no index was kept,
// deletes the install index) and removes the previous folder. Fails with
// "there is no earlier build to go back to" when there is no previous folder.
// Stops at the first failing move; what has moved stays moved and the rest
// waits in the previous folder.
Result<void> restore_previous_build(const std::filesystem::path& game_dir);

// Appends the path, relative to `root`, of every entry below `dir` that is
// not a folder, depth first in the order the system lists them. Symbolic
// links are listed, never descended into.
Result<void> list_files_under(const std::filesystem::path& dir, const std::filesystem::path& root,
                              std::vector<std::filesystem::path>& out);

// The first folder between `base` and `target` (both excluded) that is a
// symbolic link. Going through one could reach outside the game directory.
std::optional<std::filesystem::path> link_on_the_way(const std::filesystem::path& base,
                                                     const std::filesystem::path& target);

}  // namespace tv
