#include "install/rollback.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "config/fs.h"
#include "install/index.h"
#include "install/manifest.h"
#include "install/pending.h"
#include "install/uninstall.h"
#include "platform/files.h"
#include "util/record.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

bool is_link(const fs::path& p) {
  auto meta = platform::link_metadata(p);
  return meta && meta->is_symlink();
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
  TV_ASSIGN(std::vector<platform::FolderEntry> entries, platform::list_folder(dir));
  for (const platform::FolderEntry& e : entries) {
    if (e.type == platform::FileMetadata::Type::Directory)
      TV_TRY(list_files_under(e.path, root, out));
    else
      out.push_back(e.path.lexically_relative(root));
  }
  return {};
}

namespace {

constexpr auto kRollbackFields = json::fields<RollbackJournal>(
    "RollbackJournal",
    json::required("restore", &RollbackJournal::restore, json::list_of(json::text)),
    json::required("drop", &RollbackJournal::drop, json::list_of(json::text)),
    json::optional("index", &RollbackJournal::index, kInstallIndexKind));

Result<void> run_hook(const RollbackHook& hook, RollbackStep step, const fs::path& target) {
  if (!hook) return {};
  return hook(step, target);
}

// The index to make current after a roll back: the replaced build's, which
// the last swap kept. The files that the newer build added stay in place (a
// later update to that build reuses them) and are recorded in its `files`
// as they were installed, so that such an update trusts them when unchanged,
// the next install sets aside those it does not list, and an uninstall
// removes them.
InstallIndex rolled_back_index(const fs::path& game_dir, const InstallIndex& newer, InstallIndex earlier,
                               const std::unordered_set<std::string_view>& dropped) {
  if (!newer.manifest || !earlier.manifest) return earlier;
  // By the file system's key: where names ignore case, the newer build's
  // "pak0.pak" is the earlier build's "Pak0.pak", no file of its own.
  std::unordered_set<std::string> listed;
  for (const ManifestFile& f : earlier.manifest->files) listed.insert(platform::path_key(f.path));
  for (const auto& [path, file] : newer.files) {
    if (listed.contains(platform::path_key(path)) || dropped.contains(path) || !is_safe_manifest_path(path)) continue;
    auto meta = platform::link_metadata(join_manifest_path(game_dir, path));
    if (meta && meta->is_file()) earlier.files.try_emplace(path, file);
  }
  return earlier;
}

// The roll back as a journal: what moves back, and which of the newer
// build's files stand in the way. A file or folder there that the newer build
// does not account for is the player's, and nothing moves.
Result<RollbackJournal> plan_rollback(const fs::path& game_dir, const std::vector<fs::path>& files) {
  const InstallIndex newer = load_install_index(game_dir);
  const std::unordered_set<std::string_view> known = installed_paths(newer);
  RollbackJournal j;
  std::unordered_set<std::string> dropping;
  auto drop = [&](const std::string& path) {
    if (dropping.insert(path).second) j.drop.push_back(path);
  };

  for (const fs::path& rel : files) {
    const std::string r = rel.generic_string();
    // The previous folder is ours, but anyone can put a file in it.
    if (!is_safe_manifest_path(r)) return failf("unsafe path in the previous folder: {}", r);
    j.restore.push_back(r);

    for (std::size_t slash = r.find('/'); slash != std::string::npos; slash = r.find('/', slash + 1)) {
      const std::string folder = r.substr(0, slash);
      auto meta = platform::file_metadata(join_manifest_path(game_dir, folder));
      if (!meta) break;
      if (meta->is_directory()) continue;
      if (!known.contains(folder))
        return failf("the file {} is in the way of a file of the earlier build; move it elsewhere and try again",
                     join_manifest_path(game_dir, folder).string());
      drop(folder);
      break;
    }

    const fs::path dest = join_manifest_path(game_dir, r);
    auto meta = platform::file_metadata(dest);
    if (!meta || !meta->is_directory()) continue;
    std::vector<fs::path> inside;
    TV_TRY(list_files_under(dest, game_dir, inside));
    for (const fs::path& f : inside) {
      if (!known.contains(f.generic_string()))
        return failf("the folder {} is in the way of a file of the earlier build; move it elsewhere and try again",
                     dest.string());
      drop(f.generic_string());
    }
  }

  std::unordered_set<std::string_view> dropped(j.drop.begin(), j.drop.end());
  if (auto earlier = load_previous_index(game_dir))
    j.index = rolled_back_index(game_dir, newer, std::move(*earlier), dropped);
  return j;
}

// Runs the journal; safe to run again on a roll back cut short: a file no
// longer in the previous folder has already moved back.
Result<void> carry_out(const fs::path& game_dir, const RollbackJournal& j, const RollbackHook& hook) {
  const fs::path previous = previous_dir(game_dir);
  std::set<fs::path> changed_folders;

  for (const std::string& d : j.drop) {
    const fs::path at = join_manifest_path(game_dir, d);
    if (link_on_the_way(game_dir, at)) return link_refused(*link_on_the_way(game_dir, at));
    TV_TRY(run_hook(hook, RollbackStep::Drop, at));
    (void)platform::remove_entry(at);  // a file that stays shows up in the move below
    changed_folders.insert(at.parent_path());
  }

  for (const std::string& r : j.restore) {
    const fs::path from = join_manifest_path(previous, r);
    if (!platform::link_metadata(from)) continue;
    const fs::path dest = join_manifest_path(game_dir, r);
    if (auto link = link_on_the_way(game_dir, dest)) return link_refused(*link);
    // A folder of the newer build whose files went with the drops.
    if (auto meta = platform::link_metadata(dest); meta && meta->is_directory()) prune_empty_dirs(dest);
    // A folder made here is an entry of the folder that holds it.
    for (fs::path f = dest.parent_path(); f != game_dir && !platform::link_metadata(f); f = f.parent_path())
      changed_folders.insert(f.parent_path());
    TV_TRY(platform::create_folders(dest.parent_path()));
    (void)platform::remove_entry(dest);  // a failure shows up in the rename below
    TV_TRY(run_hook(hook, RollbackStep::MoveBack, dest));
    TV_TRY(platform::move_file(from, dest));
    changed_folders.insert(dest.parent_path());
    changed_folders.insert(from.parent_path());
  }
  TV_TRY(platform::sync_folders({changed_folders.begin(), changed_folders.end()}));

  // The earlier build becomes the installed one. A previous folder left by a
  // launcher that kept no index beside it: the build is forgotten.
  TV_TRY(run_hook(hook, RollbackStep::SaveIndex, index_path(game_dir)));
  if (j.index)
    TV_TRY(save_install_index(game_dir, *j.index));
  else
    (void)platform::remove_entry(index_path(game_dir));  // a missing index is fine

  TV_TRY(platform::remove_tree(previous));
  (void)platform::remove_entry(previous_index_path(game_dir));  // without its folder it describes nothing

  const fs::path journal = rollback_journal_path(game_dir);
  TV_TRY(run_hook(hook, RollbackStep::DeleteJournal, journal));
  TV_TRY(platform::remove_entry(journal));
  return {};
}

}  // namespace

fs::path rollback_journal_path(const fs::path& game_dir) { return launcher_dir(game_dir) / kRollbackJournalFileName; }

Result<RollbackJournal> parse_rollback_journal(std::string_view text) {
  TV_ASSIGN(RollbackJournal j, json::read_record_from_text(kRollbackFields, text));
  TV_TRY(check_safe_manifest_paths(j.restore, "roll back journal"));
  TV_TRY(check_safe_manifest_paths(j.drop, "roll back journal"));
  return j;
}

json::Value to_json(const RollbackJournal& j) { return json::write_record(kRollbackFields, j); }

Result<void> finish_pending_rollback(const fs::path& game_dir) {
  return finish_pending_rollback(game_dir, RollbackHook());
}

Result<void> finish_pending_rollback(const fs::path& game_dir, const RollbackHook& hook) {
  const fs::path file = rollback_journal_path(game_dir);
  if (!platform::link_metadata(file)) return {};
  TV_ASSIGN(std::string text, platform::read_whole_file(file));
  TV_ASSIGN(RollbackJournal journal, parse_rollback_journal(text));
  return carry_out(game_dir, journal, hook);
}

Result<void> restore_previous_build(const fs::path& game_dir) { return restore_previous_build(game_dir, {}); }

Result<void> restore_previous_build(const fs::path& game_dir, const RollbackHook& hook) {
  const fs::path previous = previous_dir(game_dir);
  auto nothing_to_restore = [&] {
    return !platform::file_metadata(previous) && !has_pending_change(game_dir);
  };
  if (nothing_to_restore()) return fail("there is no earlier build to go back to");
  TV_ASSIGN(platform::FileLock lock, lock_game_dir(game_dir));
  // An uninstall cut short is finished, and takes the earlier build with it.
  if (platform::link_metadata(uninstall_journal_path(game_dir))) {
    TV_TRY(finish_pending_changes(game_dir));
    return fail("there is no earlier build to go back to");
  }
  // A roll back cut short: finishing it is this roll back.
  if (platform::link_metadata(rollback_journal_path(game_dir))) return finish_pending_changes(game_dir);
  // An update cut short is finished first, so that what goes back is the
  // whole of what it replaced and nothing replays it over the earlier build.
  TV_TRY(finish_pending_changes(game_dir));
  // Another launcher may have finished a roll back just before we locked.
  if (!platform::file_metadata(previous)) return fail("there is no earlier build to go back to");
  // The launcher never links its own folders; a link here points elsewhere.
  if (auto link = link_on_the_way(game_dir, previous / "x")) return link_refused(*link);

  std::vector<fs::path> files;
  TV_TRY(list_files_under(previous, previous, files));
  for (const fs::path& rel : files)
    if (auto link = link_on_the_way(game_dir, game_dir / rel)) return link_refused(*link);
  TV_ASSIGN(RollbackJournal journal, plan_rollback(game_dir, files));
  // Every live file that goes must be free to, or the roll back would stop
  // between two builds: a file the running game holds fails it here.
  for (const auto* list : {&journal.drop, &journal.restore})
    for (const std::string& p : *list) TV_TRY(platform::check_movable(join_manifest_path(game_dir, p)));

  TV_TRY(run_hook(hook, RollbackStep::WriteJournal, rollback_journal_path(game_dir)));
  TV_TRY(write_file_atomically(rollback_journal_path(game_dir), json::write_record_compact(kRollbackFields, journal)));
  auto done = carry_out(game_dir, journal, hook);
  if (!done)
    return fail(std::move(done.error())
                    .context("the roll back of the game in {} is unfinished: close whatever uses the game's files "
                             "(the game itself, perhaps), then roll back again",
                             game_dir.string()));
  return {};
}

}  // namespace tv
