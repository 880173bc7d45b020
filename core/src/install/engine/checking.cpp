// Checking: which files of the new manifest are already right on disk. The
// install index vouches for a file whose size and modification time are
// unchanged since it was recorded, so an update reads only what changed.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "install/engine/file_io.h"
#include "install/engine/state.h"
#include "install/engine/workers.h"
#include "install/rollback.h"
#include "platform/files.h"
#include "platform/system.h"
#include "util/sha256.h"

namespace tv {

Result<std::string> hash_file(const std::filesystem::path& path) {
  constexpr std::size_t kBlock = 1 << 20;
  // One block per thread for all files: a verify hashes thousands of small
  // files, and a fresh block each time would cost more than their reading.
  thread_local std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kBlock]);
  TV_ASSIGN(auto in, engine::InputFile::open(path));
  Sha256 digest;
  for (;;) {
    TV_ASSIGN(std::size_t n, in.read(std::span<std::uint8_t>(block.get(), kBlock)));
    if (n == 0) break;
    digest.update(std::span<const std::uint8_t>(block.get(), n));
    if (n < kBlock) break;
  }
  return digest.finish_hex();
}

namespace engine {

namespace {

// The volume of the path, or of its nearest ancestor that exists (a new
// file's folders are created on the volume of the first one that exists).
Result<std::uint64_t> volume_near(std::filesystem::path p) {
  for (;;) {
    auto id = platform::volume_id(p);
    if (id || !p.has_relative_path()) return id;
    p = p.parent_path();
  }
}

// The swap renames each changed file from the staging folder into place and
// sets the live one aside into the previous folder. A rename cannot cross
// volumes, and a swap that stopped halfway, with the new executable over the
// old content, could never finish: a folder that the player moved to another
// drive and linked in its place is found here, before anything moves.
Result<void> check_swap_stays_on_one_volume(const EngineState& s) {
  if (s.changed.empty() && s.removed.empty()) return {};
  TV_ASSIGN(std::uint64_t staging, volume_near(staging_dir(s.game_dir)));
  TV_ASSIGN(std::uint64_t previous, volume_near(previous_dir(s.game_dir)));
  std::unordered_map<std::string, bool> checked;  // parent folder -> on the launcher folder's volume
  auto check = [&](std::string_view path, bool placed) -> Result<void> {
    std::filesystem::path folder = join_manifest_path(s.game_dir, path).parent_path();
    auto [at, fresh] = checked.try_emplace(folder.string(), true);
    if (fresh) {
      TV_ASSIGN(std::uint64_t volume, volume_near(folder));
      at->second = volume == previous && (!placed || volume == staging);
    }
    if (at->second) return {};
    return failf("the folder {} is on another drive than the launcher's folder {}, and game files cannot be moved "
                 "between drives: move that folder back into the game folder (or the whole game folder to that "
                 "drive), then try again",
                 folder.string(), launcher_dir(s.game_dir).string());
  };
  for (const ManifestFile* file : s.changed) TV_TRY(check(file->path, true));
  for (const std::string& path : s.removed) TV_TRY(check(path, false));
  return {};
}

// A folder where the new build puts a file is the installed build's own
// when every file below it is one of the installed build's: the swap sets
// those aside and the emptied folder goes. Any other file there may be the
// player's (saves, perhaps), which the swap must not touch.
bool holds_only_installed_files(const EngineState& s, const std::filesystem::path& folder,
                                const std::unordered_set<std::string_view>& installed) {
  std::vector<std::filesystem::path> inside;
  if (!list_files_under(folder, s.game_dir, inside)) return false;
  return std::ranges::all_of(inside, [&](const auto& rel) { return installed.contains(rel.generic_string()); });
}

// A file where the new build needs a folder (a file that became a folder)
// must be one of the installed build's, which the swap sets aside first.
Result<void> check_folders_are_free(const EngineState& s, const std::unordered_set<std::string_view>& installed) {
  enum class Folder { Missing, Present };
  std::unordered_map<std::string_view, Folder> seen;
  for (const ManifestFile* file : s.changed) {
    std::string_view p = file->path;
    for (std::size_t slash = p.find('/'); slash != std::string_view::npos; slash = p.find('/', slash + 1)) {
      const std::string_view folder = p.substr(0, slash);
      if (folder.empty()) continue;
      auto [at, fresh] = seen.try_emplace(folder, Folder::Present);
      if (!fresh) {
        if (at->second == Folder::Missing) break;
        continue;
      }
      auto meta = platform::file_metadata(join_manifest_path(s.game_dir, folder));
      if (!meta) {
        at->second = Folder::Missing;  // and so is everything below it
        break;
      }
      if (meta->is_directory()) continue;
      if (installed.contains(folder)) break;
      return failf("the file {} is in the way of a game folder; move it elsewhere and try again",
                   join_manifest_path(s.game_dir, folder).string());
    }
  }
  return {};
}

// What checking learns of one file away from the install's thread.
struct Examined {
  Result<platform::FileMetadata> meta;
  std::optional<Result<std::string>> digest;  // when the file had to be hashed
};
}  // namespace

Result<void> run_checking(EngineState& s) {
  s.report(InstallPhase::Checking, 0, 0, 0, 0);

  // The index entries are looked up here, before the workers start, so that
  // they never read the index while this thread refreshes it.
  const auto& files = s.manifest.files;
  std::vector<const IndexedFile*> vouched(files.size(), nullptr);
  if (!s.verify)
    for (std::size_t i = 0; i < files.size(); ++i)
      if (auto entry = s.index.files.find(files[i].path); entry != s.index.files.end()) vouched[i] = &entry->second;

  // Files are hashed side by side; this thread still checks the control and
  // reports each file in manifest order.
  unsigned workers = platform::usable_cores();
  OrderedWork<Examined> work(
      files.size(), workers, 4 * std::size_t{workers},
      [&](std::size_t i) {
        const ManifestFile& file = files[i];
        Examined e{platform::file_metadata(join_manifest_path(s.game_dir, file.path)), std::nullopt};
        if (!e.meta || e.meta->is_directory()) return e;
        const IndexedFile* entry = vouched[i];
        bool trusted = entry && entry->size == e.meta->size && entry->mtime == e.meta->mtime;
        if (!trusted && e.meta->size == file.size) e.digest = hash_file(join_manifest_path(s.game_dir, file.path));
        return e;
      },
      [&](std::size_t i) { return files[i].size; }, kWorkAheadBytes);

  const std::unordered_set<std::string_view> installed = installed_paths(s.index);
  std::uint64_t examined = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ManifestFile& file = files[i];
    TV_TRY(s.control_check());

    Examined e = work.take(i);
    if (const auto& meta = e.meta) {
      // The swap would set a folder here aside, and a later update would
      // delete it with "previous": whatever the player keeps in it, saves
      // perhaps, would be lost. The installed build's own folder (a folder
      // that became a file) is emptied by the swap.
      if (meta->is_directory()) {
        auto folder = join_manifest_path(s.game_dir, file.path);
        if (!holds_only_installed_files(s, folder, installed))
          return failf("the folder {} is in the way of a game file; move it elsewhere and try again", folder.string());
        examined += file.size;
        s.report(InstallPhase::Checking, examined, s.up_to_date.size(), 0, 0);
        continue;
      }
      std::optional<std::string> digest;
      if (e.digest) {
        TV_ASSIGN(digest, std::move(*e.digest));
      } else if (vouched[i] && vouched[i]->size == meta->size && vouched[i]->mtime == meta->mtime) {
        digest = vouched[i]->sha256;
      }
      if (meta->size == file.size && digest && *digest == file.sha256) {
        s.up_to_date.insert(file.path);
        IndexedFile now{.size = meta->size, .mtime = meta->mtime, .sha256 = *digest};
        if (IndexedFile& entry = s.index.files[file.path]; entry != now) {
          entry = std::move(now);
          s.index_refreshed = true;
        }
      }
    }

    examined += file.size;
    s.report(InstallPhase::Checking, examined, s.up_to_date.size(), 0, 0);
  }

  for (const ManifestFile& file : s.manifest.files)
    if (!s.up_to_date.contains(file.path)) s.changed.push_back(&file);

  std::unordered_set<std::string_view> wanted;
  for (const ManifestFile& file : s.manifest.files) wanted.insert(file.path);
  std::unordered_set<std::string_view> removing;
  // "install.json" is a file on disk that anyone can edit: a path that a
  // verified manifest could never hold must not steer the swap outside the
  // game directory.
  auto remove = [&](const std::string& path) {
    if (!wanted.contains(path) && is_safe_manifest_path(path) && removing.insert(path).second)
      s.removed.push_back(path);
  };
  if (s.index.manifest)
    for (const ManifestFile& old : s.index.manifest->files) remove(old.path);
  // Files that a roll back kept from a newer build: this build does not
  // list them either, and a game loads its pak folder whole.
  for (const auto& [path, file] : s.index.files) remove(path);

  TV_TRY(check_folders_are_free(s, installed));
  return check_swap_stays_on_one_volume(s);
}

}  // namespace engine
}  // namespace tv
