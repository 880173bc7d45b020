#include "install/uninstall.h"

#include <cstddef>
#include <optional>
#include <set>
#include <system_error>

#include "install/index.h"
#include "install/manifest.h"
#include "install/pending.h"
#include "install/rollback.h"

namespace fs = std::filesystem;

namespace tv {

Result<void> remove_installation(const fs::path& game_dir) {
  std::error_code ec;
  // No launcher folder: no index, nothing of ours to delete or to lock.
  if (!fs::exists(fs::symlink_status(launcher_dir(game_dir), ec))) {
    prune_empty_dirs(game_dir);
    return {};
  }
  TV_ASSIGN(platform::FileLock lock, lock_game_dir(game_dir));
  // An update cut short is finished first: its journal names the new files
  // already in place, which the index does not list yet.
  TV_TRY(finish_pending_changes(game_dir, UnreadableJournal::PassOver));

  const InstallIndex index = load_install_index(game_dir);
  std::set<std::string> paths;
  // Without a manifest nothing is known to be installed. With one, the files
  // it lists and those a roll back kept from the newer build.
  if (index.manifest) {
    for (const ManifestFile& f : index.manifest->files) paths.insert(f.path);
    for (const auto& [path, file] : index.files) paths.insert(path);
  }

  std::size_t failed = 0;
  std::optional<std::string> first;
  for (const std::string& path : paths) {
    // The index is a file anyone can edit: delete only what lies inside.
    if (!is_safe_manifest_path(path)) continue;
    const fs::path p = join_manifest_path(game_dir, path);
    if (link_on_the_way(game_dir, p)) continue;
    fs::remove(p, ec);  // a link goes, its target stays; a missing file is no failure
    if (ec && ++failed == 1) first = fmt::format("{}: {}", p.string(), ec.message());
  }
  if (first) {
    prune_empty_dirs(game_dir);
    std::string more = failed > 1 ? fmt::format(" and {} more of its files", failed - 1) : "";
    return failf("could not delete {}{}; close whatever uses the game and uninstall again", *first, more);
  }

  fs::remove_all(launcher_dir(game_dir), ec);  // removes a link itself, never what it points to
  lock.release();
  prune_empty_dirs(game_dir);
  return {};
}

void prune_empty_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (!ec) {
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& e = *it;
      std::error_code mec;
      if (e.is_directory(mec) && !mec && !e.is_symlink(mec) && !mec) prune_empty_dirs(e.path());
    }
  }
  // Never a link or a file standing where the folder was expected.
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) return;
  fs::remove(dir, ec);  // only succeeds on an empty folder
}

}  // namespace tv
