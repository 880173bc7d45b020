// Finishing: the new install index, then the swap through the journal (or,
// when nothing changed, only the index), then the chunk store goes. Until the
// journal is written the installed build is untouched; once it is, the swap
// completes now or at the next start.
#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "install/engine/state.h"
#include "install/engine/workers.h"
#include "install/journal.h"
#include "platform/files.h"
#include "platform/system.h"

namespace tv::engine {

namespace {

// Its folders are removed side by side: on a file system that discards
// freed blocks online, each removal waits on the disk, and the waits of
// different threads overlap.
void remove_chunk_store(const EngineState& s) {
  auto store = chunks_dir(s.game_dir);
  std::vector<std::filesystem::path> folders;
  if (auto entries = platform::list_folder(store))
    for (platform::FolderEntry& e : *entries) folders.push_back(std::move(e.path));
  if (folders.size() > 1) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads(std::min<std::size_t>(platform::usable_cores(), folders.size()));
    for (auto& t : threads)
      t = std::thread([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < folders.size();) (void)platform::remove_tree(folders[i]);
      });
    for (auto& t : threads) t.join();
  }
  (void)platform::remove_tree(store);
}

InstallSummary summary(const EngineState& s, bool anything_changed) {
  auto elapsed = s.hooks.clock.now() - s.started_at;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  InstallSummary out{.build = s.manifest.build,
                     .seconds = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9};
  if (anything_changed) {
    out.changed_files = s.changed.size();
    out.downloaded_bytes = s.downloaded;
    out.reused_bytes = s.reused_bytes;
  }
  return out;
}

// Whether the index in hand is already the one finishing would make: the
// same build and manifest, and every file up to date as it records it (the
// paths are distinct, which checking has made sure of). A verify that finds
// nothing then builds no copy of a large index only to compare it.
bool index_is_current(const EngineState& s) {
  if (s.index_refreshed || s.index.build != s.manifest.build || !s.index.manifest || *s.index.manifest != s.manifest ||
      s.index.files.size() != s.manifest.files.size())
    return false;
  return std::all_of(s.manifest.files.begin(), s.manifest.files.end(),
                     [&](const ManifestFile& f) { return s.up_to_date.contains(f.path); });
}

}  // namespace

Result<InstallSummary> run_finishing(EngineState& s) {
  s.report(InstallPhase::Finishing, s.total, s.manifest.files.size(), 0, s.downloaded);
  if (s.changed.empty() && s.removed.empty() && index_is_current(s)) {
    remove_chunk_store(s);
    return summary(s, false);
  }

  InstallIndex index{.build = s.manifest.build, .manifest = s.manifest, .files = {}};
  auto staging = staging_dir(s.game_dir);
  // An up-to-date file stays where it is, recorded as checking found it when
  // it proved its digest (even when an earlier run left a stale staged copy
  // behind). A changed file is recorded as staged, since the swap moves that
  // very file into place: their metadata is read side by side, as a build of
  // many small files has thousands of them.
  const auto& files = s.manifest.files;
  OrderedWork<std::optional<Result<platform::FileMetadata>>> staged(
      files.size(), platform::usable_cores(), files.size(), [&](std::size_t i) {
        std::optional<Result<platform::FileMetadata>> meta;
        if (s.up_to_date.contains(files[i].path)) return meta;
        meta = platform::file_metadata(join_manifest_path(staging, files[i].path));
        if (!*meta) meta = platform::file_metadata(join_manifest_path(s.game_dir, files[i].path));
        return meta;
      });
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ManifestFile& file = files[i];
    auto meta = staged.take(i);
    if (!meta) {
      index.files[file.path] = s.index.files.at(file.path);
      continue;
    }
    if (!*meta) return fail(std::move(*meta).error());
    index.files[file.path] = IndexedFile{.size = (*meta)->size, .mtime = (*meta)->mtime, .sha256 = file.sha256};
  }

  bool anything_changed = !s.changed.empty() || !s.removed.empty();
  if (!anything_changed) {
    // A verify that finds every file as the index records it leaves the
    // index as it is: a large build's index is megabytes to write and flush.
    if (s.index_refreshed || index != s.index) TV_TRY(save_install_index(s.game_dir, index));
    remove_chunk_store(s);
    return summary(s, false);
  }

  // A changed file that the installed build lists with the same digest is a
  // repair: its copy on disk is damaged and worth nothing to a roll back. It
  // is discarded rather than set aside, and an install that only repairs
  // keeps "previous" as the roll-back copy of the earlier build.
  std::unordered_map<std::string_view, std::string_view> installed;
  if (s.index.manifest)
    for (const ManifestFile& file : s.index.manifest->files) installed.emplace(file.path, file.sha256);
  std::vector<const ManifestFile*> repaired;
  bool update = !s.removed.empty();
  for (const ManifestFile* file : s.changed) {
    auto was = installed.find(file->path);
    if (was != installed.end() && was->second == file->sha256)
      repaired.push_back(file);
    else
      update = true;
  }

  // The staged files reach the disk before the journal lets them go live:
  // after a power cut the swap would otherwise put in place files whose
  // content never left the cache, and the index would vouch for them.
  if (!s.changed.empty()) TV_TRY(platform::sync_file_tree(staging));

  // Every live file that the swap will set aside (or, repaired, delete) must
  // be free to move, or the swap would stop halfway between two builds: a
  // file that the running game holds fails the install here, before
  // anything moves. A removed path that names a file of the new build stays.
  std::unordered_set<std::string> kept;
  for (const ManifestFile& file : s.manifest.files) kept.insert(platform::path_key(file.path));
  for (const ManifestFile* file : s.changed)
    TV_TRY(platform::check_movable(join_manifest_path(s.game_dir, file->path)));
  for (const std::string& path : s.removed)
    if (!kept.contains(platform::path_key(path))) TV_TRY(platform::check_movable(join_manifest_path(s.game_dir, path)));

  TV_TRY(s.interrupt(kPointBeforePreviousRemoved));
  auto previous = previous_dir(s.game_dir);
  if (update && platform::link_metadata(previous)) TV_TRY(platform::remove_tree(previous));
  // What a roll back makes current again: the index of the build this swap
  // replaces, as it stands on disk (checking has refreshed the copy in hand
  // for the new build).
  if (update) TV_TRY(save_previous_index(s.game_dir, load_install_index(s.game_dir)));
  // Before the journal, so that the swap finds nothing to set aside. The
  // flushed staged copy replaces the damaged one in a single rename, so the
  // path never stands without a file, whenever the install stops.
  if (!repaired.empty()) {
    std::vector<std::filesystem::path> folders;
    for (const ManifestFile* file : repaired) {
      auto live = join_manifest_path(s.game_dir, file->path);
      // A folder where the file belongs holds nothing of the player's
      // (checking has made sure): the swap clears it and puts the file there.
      if (auto meta = platform::link_metadata(live); meta && meta->is_directory()) continue;
      TV_TRY(platform::rename_over(join_manifest_path(staging, file->path), live));
      folders.push_back(live.parent_path());
    }
    TV_TRY(platform::sync_folders(folders));
  }

  Journal journal{.build = s.manifest.build, .replace = {}, .remove = s.removed, .index = std::move(index)};
  journal.replace.reserve(s.changed.size());
  for (const ManifestFile* file : s.changed) journal.replace.push_back(file->path);

  TV_TRY(s.interrupt(kPointBeforeJournal));
  TV_TRY(save_journal(s.game_dir, journal));
  TV_TRY(s.interrupt(kPointBeforeCommit));
  if (s.hooks.swap)
    TV_TRY(commit_swap(s.game_dir, journal, s.hooks.swap));
  else
    TV_TRY(commit_swap(s.game_dir, journal));
  TV_TRY(s.interrupt(kPointAfterCommit));

  remove_chunk_store(s);
  return summary(s, true);
}

}  // namespace tv::engine
