#include "install/journal.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <unordered_set>

#include "config/fs.h"
#include "install/uninstall.h"
#include "platform/files.h"
#include "util/record.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

constexpr auto kJournalFields = json::fields<Journal>(
    "Journal",
    json::required("build", &Journal::build, json::text),
    json::required("replace", &Journal::replace, json::list_of(json::text)),
    json::required("remove", &Journal::remove, json::list_of(json::text)),
    json::required("index", &Journal::index, kInstallIndexKind));

Result<void> create_parent(const fs::path& p) { return platform::create_folders(p.parent_path()); }

// Whether two files hold the same bytes.
bool same_content(const fs::path& a, const fs::path& b) {
  auto x = platform::MappedFile::open_read(a);
  auto y = platform::MappedFile::open_read(b);
  return x && y && std::ranges::equal(x->bytes(), y->bytes());
}

Result<void> run_hook(const SwapHook& hook, SwapStep step, const fs::path& target) {
  if (!hook) return {};
  return hook(step, target);
}

}  // namespace

fs::path journal_path(const fs::path& game_dir) { return launcher_dir(game_dir) / kJournalFileName; }

namespace {
// Only a path that a verified manifest could hold may steer a swap.
Result<Journal> checked(Journal j) {
  TV_TRY(check_safe_manifest_paths(j.replace, "swap journal"));
  TV_TRY(check_safe_manifest_paths(j.remove, "swap journal"));
  return j;
}
}  // namespace

Result<Journal> read_journal(const json::Value& v) {
  TV_ASSIGN(Journal j, json::read_record(kJournalFields, v));
  return checked(std::move(j));
}

json::Value to_json(const Journal& j) { return json::write_record(kJournalFields, j); }

// The journal of a large build is megabytes: read straight from its text.
Result<Journal> parse_journal(std::string_view text) {
  TV_ASSIGN(Journal j, json::read_record_from_text(kJournalFields, text));
  return checked(std::move(j));
}

Result<void> save_journal(const fs::path& game_dir, const Journal& j) {
  return write_file_atomically(journal_path(game_dir), json::write_record_compact(kJournalFields, j));
}

Result<void> commit_swap(const fs::path& game_dir, const Journal& journal) {
  return commit_swap(game_dir, journal, SwapHook());
}

Result<void> commit_swap(const fs::path& game_dir, const Journal& journal, const SwapHook& hook) {
  const fs::path staging = staging_dir(game_dir);
  const fs::path previous = previous_dir(game_dir);
  const std::unordered_set<std::string_view> to_place(journal.replace.begin(), journal.replace.end());
  const std::unordered_set<std::string_view> removed(journal.remove.begin(), journal.remove.end());
  // Every folder whose entries the swap changes, flushed before the index
  // that vouches for them is saved.
  std::set<fs::path> changed_folders;
  // The folders (by manifest path) known to stand as folders in the game and
  // in the previous folder, so that a build of many small files looks at and
  // creates each folder once rather than once per file.
  std::unordered_set<std::string> live_folders, aside_folders;
  // The game's folders that this swap created: nothing stood in them before
  // it, so a file put there needs no look at what it would replace. A first
  // install creates every folder it fills.
  std::unordered_set<std::string> fresh_folders;
  auto folder_of = [](std::string_view p) {
    const std::size_t last = p.rfind('/');
    return last == std::string_view::npos ? std::string_view() : p.substr(0, last);
  };
  auto make_parent = [&](std::unordered_set<std::string>& known, const fs::path& base,
                         std::string_view p) -> Result<void> {
    if (known.contains(std::string(folder_of(p)))) return {};
    std::vector<std::string_view> missing;
    for (std::string_view f = folder_of(p); !f.empty() && !known.contains(std::string(f)); f = folder_of(f)) {
      if (platform::link_metadata(join_manifest_path(base, f))) break;
      missing.push_back(f);
    }
    TV_TRY(create_parent(join_manifest_path(base, p)));
    // A folder made here is an entry of the folder that holds it, which
    // counts as changed like any other.
    for (std::string_view f : missing) changed_folders.insert(join_manifest_path(base, f).parent_path());
    if (&known == &live_folders)
      for (std::string_view f : missing) fresh_folders.emplace(f);
    known.emplace();  // the base itself
    for (std::size_t slash = p.find('/'); slash != std::string_view::npos; slash = p.find('/', slash + 1))
      known.emplace(p.substr(0, slash));
    return {};
  };

  auto set_aside = [&](std::string_view p, const fs::path& live) -> Result<void> {
    const fs::path aside = join_manifest_path(previous, p);
    TV_TRY(make_parent(aside_folders, previous, p));
    (void)platform::remove_entry(aside);
    auto moved = run_hook(hook, SwapStep::MoveAside, live);
    if (moved) moved = platform::move_file(live, aside);
    if (!moved) return fail(std::move(moved.error()).context("move aside {}", live.string()));
    changed_folders.insert(live.parent_path());
    changed_folders.insert(aside.parent_path());
    return {};
  };

  // A file of the installed build that stands where the new build needs a
  // folder is one of this swap's removals: it goes aside first. Anything
  // else there is the player's and stops the swap.
  auto clear_folders_of = [&](std::string_view p) -> Result<void> {
    for (std::size_t slash = p.find('/'); slash != std::string_view::npos; slash = p.find('/', slash + 1)) {
      const std::string_view folder = p.substr(0, slash);
      if (folder.empty() || live_folders.contains(std::string(folder))) continue;
      const fs::path at = join_manifest_path(game_dir, folder);
      auto meta = platform::file_metadata(at);
      if (!meta) return {};  // missing from here down: created with the parents
      if (meta->is_directory()) {
        live_folders.emplace(folder);
        continue;
      }
      if (!removed.contains(folder))
        return failf("the file {} is in the way of a game folder; move it elsewhere and try again", at.string());
      return set_aside(folder, at);
    }
    return {};
  };

  // A folder of the installed build where the new build puts a file holds
  // only this swap's removals: they go aside now and the emptied folders go.
  auto clear_folder = [&](std::string_view p, const fs::path& live) -> Result<void> {
    const std::string inside = std::string(p) + "/";
    for (const std::string& r : journal.remove) {
      if (!r.starts_with(inside)) continue;
      const fs::path at = join_manifest_path(game_dir, r);
      if (auto meta = platform::file_metadata(at); meta && !meta->is_directory()) TV_TRY(set_aside(r, at));
    }
    prune_empty_dirs(live);
    live_folders.clear();  // some may have gone with it
    fresh_folders.clear();
    if (platform::link_metadata(live))
      return failf("the folder {} is in the way of a game file; move it elsewhere and try again", live.string());
    changed_folders.insert(live.parent_path());
    return {};
  };

  auto move_into_place = [&](const fs::path& staged, const fs::path& live) -> Result<void> {
    auto moved = run_hook(hook, SwapStep::MoveIntoPlace, live);
    if (moved) moved = platform::move_file(staged, live);
    if (!moved) return fail(std::move(moved.error()).context("move into place {}", live.string()));
    changed_folders.insert(live.parent_path());
    return {};
  };

  auto swap_one = [&](const std::string& p) -> Result<void> {
    const fs::path live = join_manifest_path(game_dir, p);
    const fs::path staged = join_manifest_path(staging, p);
    const bool place = to_place.contains(p);
    if (place && fresh_folders.contains(std::string(folder_of(p)))) {
      // Nothing in the way: the folder is this swap's. A staged copy that is
      // gone was moved into place before, as below.
      auto moved = move_into_place(staged, live);
      if (!moved && !platform::file_metadata(staged)) return {};
      return moved;
    }
    // No staged copy: an earlier run of this swap already moved it into
    // place, so the live file is the new one and must stay.
    if (place && !platform::file_metadata(staged)) return {};

    const fs::path aside = join_manifest_path(previous, p);
    // Between volumes a move is a copy and then a deletion of the source: a
    // run cut short in between left the staged file live and also still in
    // staging. Setting that live copy aside would put the new content in
    // place of the earlier build's.
    auto meta = platform::file_metadata(live);
    if (place && meta && platform::file_metadata(aside) && same_content(staged, live)) {
      (void)platform::remove_entry(staged);
      return {};
    }

    if (place) TV_TRY(clear_folders_of(p));
    if (meta) {
      // A removal names a file: a folder there is the new build's (a file
      // that became a folder) and stays.
      if (!meta->is_directory())
        TV_TRY(set_aside(p, live));
      else if (place)
        TV_TRY(clear_folder(p, live));
    }
    if (place) {
      TV_TRY(make_parent(live_folders, game_dir, p));
      TV_TRY(move_into_place(staged, live));
    }
    return {};
  };

  for (const std::string& p : journal.replace) TV_TRY(swap_one(p));
  // Where names ignore case, a removed "Pak0.pak" is the new build's
  // "pak0.pak": the file that was just put in place, or kept as it was.
  std::unordered_set<std::string> kept;
  for (const auto& [p, file] : journal.index.files) kept.insert(platform::path_key(p));
  for (const std::string& p : journal.replace) kept.insert(platform::path_key(p));
  for (const std::string& p : journal.remove)
    if (!kept.contains(platform::path_key(p))) TV_TRY(swap_one(p));

  TV_TRY(platform::sync_folders({changed_folders.begin(), changed_folders.end()}));

  const fs::path index_file = index_path(game_dir);
  TV_TRY(run_hook(hook, SwapStep::SaveIndex, index_file));
  TV_TRY(save_install_index(game_dir, journal.index));

  const fs::path journal_file = journal_path(game_dir);
  TV_TRY(run_hook(hook, SwapStep::DeleteJournal, journal_file));
  TV_TRY(platform::remove_entry(journal_file));

  (void)platform::remove_tree(staging);  // a leftover is cleared by a later swap
  return {};
}

Result<void> resume_swap(const fs::path& game_dir) {
  if (!platform::file_metadata(journal_path(game_dir))) return {};
  TV_ASSIGN(platform::FileLock lock, lock_game_dir(game_dir));
  return finish_pending_swap(game_dir);
}

Result<void> finish_pending_swap(const fs::path& game_dir) {
  const fs::path file = journal_path(game_dir);
  if (!platform::file_metadata(file)) return {};
  TV_ASSIGN(std::string text, platform::read_whole_file(file));
  TV_ASSIGN(Journal journal, parse_journal(text));
  return commit_swap(game_dir, journal);
}

}  // namespace tv
