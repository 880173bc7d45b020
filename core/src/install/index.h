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
#include <unordered_set>

#include "install/manifest.h"
#include "platform/files.h"
#include "util/error.h"
#include "util/json.h"
#include "util/record.h"

namespace tv {

inline constexpr std::string_view kLauncherDirName = ".thornvale";
inline constexpr std::string_view kIndexFileName = "install.json";
inline constexpr std::string_view kLockFileName = "lock";
inline constexpr std::string_view kPreviousIndexFileName = "previous.json";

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
std::filesystem::path lock_path(const std::filesystem::path& game_dir);
// The index of the build that the last swap replaced, kept beside the
// previous folder (never in it: a roll back moves everything in there into
// the game directory) so that a roll back can make it current again.
std::filesystem::path previous_index_path(const std::filesystem::path& game_dir);

// Installs, verifies, roll backs and uninstalls each hold the lock of the
// game directory while they change it, so that two launchers (the window and
// the console, or two consoles) never work on one game folder at once.
// Creates the launcher folder when missing. When another launcher holds the
// lock, fails at once with "another launcher is working on the game in {}:
// wait for it to finish, then try again": waiting would leave the player
// with a launcher that seems to hang, for as long as the other one runs.
Result<platform::FileLock> lock_game_dir(const std::filesystem::path& game_dir);

// The base with each "/"-separated piece of a manifest path appended; an
// empty piece only adds a separator. The path must have passed
// verify_manifest: nothing here refuses "..", a root or a drive.
std::filesystem::path join_manifest_path(const std::filesystem::path& base, std::string_view manifest_path);

// --- JSON ------------------------------------------------------------------
// `build` and `manifest` may be absent or null; `files` is required; the
// record may also come as an array of its three values.

Result<IndexedFile> read_indexed_file(const json::Value& v);
Result<InstallIndex> read_install_index(const json::Value& v);
// The same from the text of install.json.
Result<InstallIndex> parse_install_index(std::string_view text);
// Reading and writing the compact text straight (util/record.h).
bool read_install_index_text(json::TextReader& r, InstallIndex& out);
void write_install_index_text(std::string& out, const InstallIndex& index);
json::Value to_json(const IndexedFile& f);
json::Value to_json(const InstallIndex& index);
// The index as the kind of a field of another record.
inline constexpr json::Kind<InstallIndex> kInstallIndexKind{
    read_install_index, [](const InstallIndex& i) { return to_json(i); }, read_install_index_text,
    write_install_index_text};

// The index as read at one moment, with the size and last-write time its
// file had then: a later reader whose file still has them can take it as
// it is instead of reading a large index again.
struct IndexReading {
  InstallIndex index;
  std::optional<platform::FileMetadata> file;  // none: there was no index file
};
IndexReading read_install_index_now(const std::filesystem::path& game_dir);
// Whether the game directory's index file is still the one `reading` read.
bool index_unchanged_since(const std::filesystem::path& game_dir, const IndexReading& reading);

// Every path the index accounts for: its manifest's, and those in its `files`
// that a roll back kept from a newer build. The views point into `index`.
std::unordered_set<std::string_view> installed_paths(const InstallIndex& index);

// --- Load and save ---------------------------------------------------------

// The game directory's index; the empty index when "install.json" is missing,
// unreadable or not a valid index. Never fails and never touches the file.
InstallIndex load_install_index(const std::filesystem::path& game_dir);

// Writes "install.json" as compact JSON through an atomic replace, creating
// the launcher folder when missing. The errors are the atomic write's.
Result<void> save_install_index(const std::filesystem::path& game_dir, const InstallIndex& index);

// The index at previous_index_path, in the same form; none when it is
// missing, unreadable or not a valid index.
std::optional<InstallIndex> load_previous_index(const std::filesystem::path& game_dir);
Result<void> save_previous_index(const std::filesystem::path& game_dir, const InstallIndex& index);

}  // namespace tv
