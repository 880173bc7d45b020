#include "install/rollback.h"

#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "install/index.h"
#include "install/manifest.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::symlink;
}

std::unexpected<Error> link_refused(const fs::path& link) {
  return failf("refusing to follow the symbolic link {}", link.string());
}

}  // namespace

std::optional<fs::path> link_on_the_way(const fs::path& base, const fs::path& target) {
  const fs::path rel = target.lexically_relative(base);
  fs::path cur = base;
  auto last = rel.end();
  if (last != rel.begin()) --last;
  for (auto it = rel.begin(); it != last; ++it) {
    cur /= *it;
    if (is_link(cur)) return cur;
  }
  return std::nullopt;
}

Result<void> list_files_under(const fs::path& dir, const fs::path& root, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error::from_error_code(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::from_error_code(ec));
    const fs::directory_entry& e = *it;
    std::error_code mec;
    const bool real_dir = e.is_directory(mec) && !mec && !e.is_symlink(mec) && !mec;
    if (real_dir) {
      TV_TRY(list_files_under(e.path(), root, out));
    } else {
      out.push_back(e.path().lexically_relative(root));
    }
  }
  if (ec) return fail(Error::from_error_code(ec));
  return {};
}

namespace {

// The index to make current after a roll back: the replaced build's, which
// the last swap kept. The files that the newer build added stay in place (a
// later update to that build reuses them) and are recorded in its `files`
// as they were installed, so that such an update trusts them without reading
// them and an uninstall removes them.
InstallIndex rolled_back_index(const fs::path& game_dir, InstallIndex earlier) {
  const InstallIndex newer = load_install_index(game_dir);
  if (!newer.manifest || !earlier.manifest) return earlier;
  std::unordered_set<std::string_view> known;
  for (const ManifestFile& f : earlier.manifest->files) known.insert(f.path);
  for (const ManifestFile& f : newer.manifest->files) {
    auto entry = newer.files.find(f.path);
    if (known.contains(f.path) || entry == newer.files.end() || !is_safe_manifest_path(f.path)) continue;
    auto meta = platform::link_metadata(join_manifest_path(game_dir, f.path));
    if (meta && meta->is_file() && meta->size == entry->second.size && meta->mtime == entry->second.mtime)
      earlier.files.try_emplace(f.path, entry->second);
  }
  return earlier;
}

}  // namespace

Result<void> restore_previous_build(const fs::path& game_dir) {
  const fs::path previous = previous_dir(game_dir);
  if (!platform::file_metadata(previous)) return fail("there is no earlier build to go back to");
  TV_ASSIGN(platform::FileLock lock, lock_game_dir(game_dir));
  // Another launcher may have finished a roll back just before we locked.
  if (!platform::file_metadata(previous)) return fail("there is no earlier build to go back to");
  // The launcher never links its own folders; a link here points elsewhere.
  if (auto link = link_on_the_way(game_dir, previous / "x")) return link_refused(*link);

  std::vector<fs::path> files;
  TV_TRY(list_files_under(previous, previous, files));

  for (const fs::path& rel : files) {
    const fs::path dest = game_dir / rel;
    if (auto link = link_on_the_way(game_dir, dest)) return link_refused(*link);
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return fail(Error::from_error_code(ec));
    fs::remove(dest, ec);  // a failure shows up in the rename below
    TV_TRY(platform::move_file(previous / rel, dest));
  }

  // The earlier build becomes the installed one. A previous folder left by a
  // launcher that kept no index beside it: the build is forgotten.
  std::error_code ec;
  if (auto earlier = load_previous_index(game_dir))
    TV_TRY(save_install_index(game_dir, rolled_back_index(game_dir, std::move(*earlier))));
  else
    fs::remove(index_path(game_dir), ec);  // a missing index is fine

  fs::remove_all(previous, ec);
  if (ec) return fail(Error::from_error_code(ec));
  fs::remove(previous_index_path(game_dir), ec);  // without its folder it describes nothing
  return {};
}

}  // namespace tv
