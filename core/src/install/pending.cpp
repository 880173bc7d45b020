#include "install/pending.h"

#include "install/index.h"
#include "install/journal.h"
#include "install/rollback.h"
#include "install/uninstall.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

Result<void> unfinished(Result<void> finished, std::string_view what, const fs::path& game_dir) {
  if (finished) return {};
  return fail(std::move(finished.error())
                  .context("the last {} of the game in {} is unfinished: close whatever uses the game's files (the "
                           "game itself, perhaps), then try again",
                           what, game_dir.string()));
}

}  // namespace

bool has_pending_change(const fs::path& game_dir) {
  return platform::link_metadata(journal_path(game_dir)) || platform::link_metadata(rollback_journal_path(game_dir)) ||
         platform::link_metadata(uninstall_journal_path(game_dir));
}

Result<void> finish_pending_changes(const fs::path& game_dir, UnreadableJournal unreadable) {
  auto readable = [&](const fs::path& file, auto parse) {
    if (unreadable == UnreadableJournal::Refuse) return true;
    auto text = platform::read_whole_file(file);
    return !text || parse(*text).has_value();  // a missing journal has nothing to finish
  };
  // An uninstall finishes every other change before its journal is made, so
  // any other journal beside it is one it passed over, and it removes that
  // with the rest of the launcher folder.
  if (platform::link_metadata(uninstall_journal_path(game_dir)))
    return unfinished(finish_pending_uninstall(game_dir), "uninstall", game_dir);
  // At most one of the two exists: each command finishes the other first.
  if (readable(journal_path(game_dir), parse_journal))
    TV_TRY(unfinished(finish_pending_swap(game_dir), "update", game_dir));
  if (readable(rollback_journal_path(game_dir), parse_rollback_journal))
    TV_TRY(unfinished(finish_pending_rollback(game_dir), "roll back", game_dir));
  return {};
}

Result<void> resume_pending_changes(const fs::path& game_dir) {
  if (!has_pending_change(game_dir)) return {};
  TV_ASSIGN(platform::FileLock lock, lock_game_dir(game_dir));
  return finish_pending_changes(game_dir);
}

}  // namespace tv
