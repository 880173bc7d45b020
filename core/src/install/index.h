// The launcher's own folder inside a game directory and the install index
// "install.json": which build is installed, its manifest, and the recorded
// size, last-write time and digest of every installed file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "install/manifest.h"
#include "util/error.h"
#include "util/json.h"

namespace tv {

inline constexpr std::string_view kLauncherDirName = ".thornvale";
inline constexpr std::string_view kIndexFileName = "install.json";

// The recorded state of one installed file.
struct IndexedFile {
  std::uint64_t size = 0;
  __int128 mtime = 0;  // last write, ns since 1970 UTC; 0 for earlier times
  std::string sha256;
  bool operator==(const IndexedFile&) const = default;
};

struct InstallIndex {
  std::optional<std::string> build;
  std::optional<Manifest> manifest;
  // Keyed by the manifest's `path`, exactly as the manifest writes it.
  std::map<std::string, IndexedFile> files;
  bool operator==(const InstallIndex&) const = default;
};

// --- Launcher folder -------------------------------------------------------
// None of these touch the disk.

std::filesystem::path launcher_dir(const std::filesystem::path& game_dir);
std::filesystem::path index_path(const std::filesystem::path& game_dir);
std::filesystem::path staging_dir(const std::filesystem::path& game_dir);
std::filesystem::path previous_dir(const std::filesystem::path& game_dir);

// The base with each "/"-separated piece of a manifest path appended; an
// empty piece only adds a separator. The path must have passed
// verify_manifest: nothing here refuses "..", a root or a drive.
std::filesystem::path join_manifest_path(const std::filesystem::path& base, std::string_view manifest_path);

// --- JSON ------------------------------------------------------------------
// `build` and `manifest` may be absent or null; `files` is required; the
// record may also come as an array of its three values.

Result<IndexedFile> read_indexed_file(const json::Value& v);
Result<InstallIndex> read_install_index(const json::Value& v);
json::Value to_json(const IndexedFile& f);
json::Value to_json(const InstallIndex& index);

// --- Load and save ---------------------------------------------------------

// The game directory's index; the empty index when "install.json" is missing,
// unreadable or not a valid index. Never fails and never touches the file.
InstallIndex load_install_index(const std::filesystem::path& game_dir);

// Writes "install.json" as compact JSON through an atomic replace, creating
// the launcher folder when missing. The errors are the atomic write's.
Result<void> save_install_index(const std::filesystem::path& game_dir, const InstallIndex& index);

}  // namespace tv
