// Removing the installed build while keeping every other file (saves among
// them), without following a symbolic link out of the game directory.
#pragma once

#include <filesystem>

namespace tv {

// Deletes the files that the installed manifest lists, the launcher folder
// and every folder left empty. Whatever cannot be deleted stays.
void remove_installation(const std::filesystem::path& game_dir);

// Removes every folder at or below `dir` that is or becomes empty, bottom up.
// Symbolic links are neither followed nor removed.
void prune_empty_dirs(const std::filesystem::path& dir);

}  // namespace tv
