// Checking: which files of the new manifest are already right on disk. The
// install index vouches for a file whose size and modification time are
// unchanged since it was recorded, so an update reads only what changed.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "install/engine/file_io.h"
#include "install/engine/state.h"
#include "install/engine/workers.h"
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

  std::uint64_t examined = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ManifestFile& file = files[i];
    TV_TRY(s.control_check());

    Examined e = work.take(i);
    if (const auto& meta = e.meta) {
      // The swap would set a folder here aside, and a later update would
      // delete it with "previous": whatever the player keeps in it, saves
      // perhaps, would be lost.
      if (meta->is_directory())
        return failf("the folder {} is in the way of a game file; move it elsewhere and try again",
                     join_manifest_path(s.game_dir, file.path).string());
      std::optional<std::string> digest;
      if (e.digest) {
        TV_ASSIGN(digest, std::move(*e.digest));
      } else if (vouched[i] && vouched[i]->size == meta->size && vouched[i]->mtime == meta->mtime) {
        digest = vouched[i]->sha256;
      }
      if (meta->size == file.size && digest && *digest == file.sha256) {
        s.up_to_date.insert(file.path);
        s.index.files[file.path] = IndexedFile{.size = meta->size, .mtime = meta->mtime, .sha256 = *digest};
      }
    }

    examined += file.size;
    s.report(InstallPhase::Checking, examined, s.up_to_date.size(), 0, 0);
  }

  for (const ManifestFile& file : s.manifest.files)
    if (!s.up_to_date.contains(file.path)) s.changed.push_back(&file);

  if (s.index.manifest) {
    std::unordered_set<std::string_view> wanted;
    for (const ManifestFile& file : s.manifest.files) wanted.insert(file.path);
    // "install.json" is a file on disk that anyone can edit: a path that a
    // verified manifest could never hold must not steer the swap outside
    // the game directory.
    for (const ManifestFile& old : s.index.manifest->files)
      if (!wanted.contains(old.path) && is_safe_manifest_path(old.path)) s.removed.push_back(old.path);
  }
  return check_swap_stays_on_one_volume(s);
}

}  // namespace engine
}  // namespace tv
