#include "install/uninstall.h"

#include <system_error>

#include "install/index.h"
#include "install/manifest.h"
#include "install/rollback.h"

namespace fs = std::filesystem;

namespace tv {

void remove_installation(const fs::path& game_dir) {
  const InstallIndex index = load_install_index(game_dir);
  if (index.manifest) {
    for (const ManifestFile& f : index.manifest->files) {
      // The index is a file anyone can edit: delete only what lies inside.
      if (!is_safe_manifest_path(f.path)) continue;
      const fs::path p = join_manifest_path(game_dir, f.path);
      if (link_on_the_way(game_dir, p)) continue;
      std::error_code ec;
      fs::remove(p, ec);  // a link goes, its target stays; a locked file stays
    }
  }
  std::error_code ec;
  fs::remove_all(launcher_dir(game_dir), ec);  // removes a link itself, never what it points to
  prune_empty_dirs(game_dir);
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
