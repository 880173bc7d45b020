// Removing the installed build while keeping every other file (saves among
// them), without following a symbolic link out of the game directory.
#pragma once

#include <filesystem>

#include "util/error.h"

namespace tv {

// Under the game directory's lock, finishes an update or roll back cut
// short (refusing, with nothing deleted, when it cannot), then deletes the files that the install index
// records (its manifest's and any others in its `files`), the launcher folder
// and every folder left empty. When a file of the installed build cannot be
// deleted (locked, read-only), everything else goes but the launcher folder
// stays, so the game still reads as installed, and the error names the file.
Result<void> remove_installation(const std::filesystem::path& game_dir);

// Removes every folder at or below `dir` that is or becomes empty, bottom up.
// Symbolic links are neither followed nor removed.
void prune_empty_dirs(const std::filesystem::path& dir);

}  // namespace tv
