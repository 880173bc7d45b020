// Checking: which files of the new manifest are already right on disk. The
// install index vouches for a file whose size and modification time are
// unchanged since it was recorded, so an update reads only what changed.
#include <memory>

#include "install/engine/file_io.h"
#include "install/engine/state.h"
#include "platform/files.h"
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

Result<void> run_checking(EngineState& s) {
  s.report(InstallPhase::Checking, 0, 0, 0, 0);

  std::uint64_t examined = 0;
  for (const ManifestFile& file : s.manifest.files) {
    TV_TRY(s.control_check());

    auto path = join_manifest_path(s.game_dir, file.path);
    if (auto meta = platform::file_metadata(path)) {
      // The swap would set a folder here aside, and a later update would
      // delete it with "previous": whatever the player keeps in it, saves
      // perhaps, would be lost.
      if (meta->is_directory())
        return failf("the folder {} is in the way of a game file; move it elsewhere and try again", path.string());
      std::optional<std::string> digest;
      auto entry = s.index.files.find(file.path);
      if (!s.verify && entry != s.index.files.end() && entry->second.size == meta->size &&
          entry->second.mtime == meta->mtime) {
        digest = entry->second.sha256;
      } else if (meta->size == file.size) {
        TV_ASSIGN(digest, hash_file(path));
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
  return {};
}

}  // namespace engine
}  // namespace tv
