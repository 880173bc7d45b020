#include "install/uninstall.h"

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/fs.h"
#include "install/index.h"
#include "install/manifest.h"
#include "install/pending.h"
#include "install/rollback.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

Result<void> run_hook(const UninstallHook& hook, UninstallStep step, const fs::path& target) {
  if (!hook) return {};
  return hook(step, target);
}

// The files of the installed build: without a manifest nothing is known to
// be installed; with one, the files it lists and those a roll back kept from
// the newer build. The index is a file anyone can edit: only what lies
// inside the game directory, never through a link.
std::vector<fs::path> installed_files(const fs::path& game_dir, const InstallIndex& index) {
  std::set<std::string> paths;
  if (index.manifest) {
    for (const ManifestFile& f : index.manifest->files) paths.insert(f.path);
    for (const auto& [path, file] : index.files) paths.insert(path);
  }
  std::vector<fs::path> out;
  for (const std::string& path : paths) {
    if (!is_safe_manifest_path(path)) continue;
    fs::path p = join_manifest_path(game_dir, path);
    if (!link_on_the_way(game_dir, p)) out.push_back(std::move(p));
  }
  return out;
}

// The index as it stood when the uninstall began. One that cannot be parsed
// names no file, as it named none as the install index; one that cannot be
// read at all is an error, so that no file is forgotten.
Result<InstallIndex> read_uninstall_journal(const fs::path& game_dir) {
  const fs::path journal = uninstall_journal_path(game_dir);
  // A folder or a pipe that stood where the index belongs names no file.
  auto meta = platform::link_metadata(journal);
  if (!meta || !meta->is_file()) return InstallIndex{};
  TV_ASSIGN(std::string text, platform::read_whole_file(journal));
  return parse_install_index(text).value_or(InstallIndex{});
}

// Runs the journal: every listed file, then all of the launcher folder but
// the journal and the lock, then the journal. Safe to run again on an
// uninstall cut short: what is gone stays gone. A file that stays is told
// apart in `stuck`: its error already names it and what to do.
Result<void> carry_out(const fs::path& game_dir, const UninstallHook& hook, bool* stuck = nullptr) {
  TV_ASSIGN(InstallIndex index, read_uninstall_journal(game_dir));
  std::size_t failed = 0;
  std::optional<std::string> first;
  std::set<fs::path> folders;
  for (const fs::path& p : installed_files(game_dir, index)) {
    TV_TRY(run_hook(hook, UninstallStep::Delete, p));
    auto removed = platform::remove_entry(p);  // a link goes, its target stays; a missing file is no failure
    if (!removed && ++failed == 1) first = removed.error().message();  // names the file
    folders.insert(p.parent_path());
  }
  if (first) {
    if (stuck) *stuck = true;
    std::string more = failed > 1 ? fmt::format(" and {} more of its files", failed - 1) : "";
    return failf("{}{}; close whatever uses the game and uninstall again", *first, more);
  }
  // The deletions reach the disk before the journal that names them goes:
  // after a power cut the files would otherwise be back, with no index.
  TV_TRY(platform::sync_folders({folders.begin(), folders.end()}));

  const fs::path launcher = launcher_dir(game_dir);
  const fs::path journal = uninstall_journal_path(game_dir);
  TV_TRY(run_hook(hook, UninstallStep::ClearLauncherFolder, launcher));
  TV_ASSIGN(std::vector<platform::FolderEntry> entries, platform::list_folder(launcher));
  for (const platform::FolderEntry& e : entries) {
    if (e.path == journal || e.path == lock_path(game_dir)) continue;
    // A roll back copy left behind would bring back a build after the
    // uninstall; it goes, or the uninstall is unfinished.
    TV_TRY(platform::remove_tree(e.path));
  }
  TV_TRY(platform::sync_path(launcher));

  TV_TRY(run_hook(hook, UninstallStep::DeleteJournal, journal));
  return platform::remove_tree(journal);
}

}  // namespace

fs::path uninstall_journal_path(const fs::path& game_dir) { return launcher_dir(game_dir) / kUninstallJournalFileName; }

Result<void> finish_pending_uninstall(const fs::path& game_dir) {
  if (!platform::link_metadata(uninstall_journal_path(game_dir))) return {};
  TV_TRY(carry_out(game_dir, {}));
  prune_empty_dirs(game_dir);  // the launcher folder and its lock stay
  return {};
}

Result<void> remove_installation(const fs::path& game_dir) { return remove_installation(game_dir, {}); }

Result<void> remove_installation(const fs::path& game_dir, const UninstallHook& hook) {
  // No launcher folder: no index, nothing of ours to delete or to lock. The
  // launcher never makes its folder a link: one there points elsewhere, and
  // only the link goes.
  auto launcher = platform::link_metadata(launcher_dir(game_dir));
  if (!launcher || launcher->is_symlink()) {
    if (launcher) (void)platform::remove_entry(launcher_dir(game_dir));
    prune_empty_dirs(game_dir);
    return {};
  }
  TV_ASSIGN(platform::FileLock lock, lock_game_dir(game_dir));
  const fs::path journal = uninstall_journal_path(game_dir);
  if (!platform::link_metadata(journal)) {
    // An update cut short is finished first: its journal names the new
    // files already in place, which the index does not list yet.
    TV_TRY(finish_pending_changes(game_dir, UnreadableJournal::PassOver));

    // Every file that goes must be free to, or the uninstall would stop
    // halfway: a file that the running game holds fails it here, before
    // anything is deleted.
    for (const fs::path& p : installed_files(game_dir, load_install_index(game_dir)))
      TV_TRY(platform::check_movable(p));

    // The index becomes the journal in one rename: from then on no command
    // takes the build for installed, and each finishes the uninstall first.
    TV_TRY(run_hook(hook, UninstallStep::WriteJournal, journal));
    const fs::path index = index_path(game_dir);
    if (platform::link_metadata(index)) {
      TV_TRY(platform::rename_over(index, journal));
      TV_TRY(platform::sync_path(launcher_dir(game_dir)));
    } else {
      TV_TRY(write_file_atomically(journal, json::write_compact(to_json(InstallIndex{}))));
    }
  }
  bool stuck = false;
  if (auto done = carry_out(game_dir, hook, &stuck); !done) {
    if (stuck) return done;
    return fail(std::move(done.error())
                    .context("the uninstall of the game in {} is unfinished: close whatever uses the game's files "
                             "(the game itself, perhaps), then uninstall again",
                             game_dir.string()));
  }

  (void)platform::remove_tree(launcher_dir(game_dir));  // the lock file; a link is removed itself, never followed
  lock.release();
  (void)platform::sync_path(game_dir);
  prune_empty_dirs(game_dir);
  return {};
}

void prune_empty_dirs(const fs::path& dir) {
  if (auto entries = platform::list_folder(dir))
    for (const platform::FolderEntry& e : *entries)
      if (e.type == platform::FileMetadata::Type::Directory) prune_empty_dirs(e.path);
  // Never a link or a file standing where the folder was expected.
  auto meta = platform::link_metadata(dir);
  if (!meta || !meta->is_directory()) return;
  (void)platform::remove_entry(dir);  // only succeeds on an empty folder
}

}  // namespace tv
