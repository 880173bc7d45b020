// Going back one build: the files that the last swap set aside return to
// their places. Nothing here follows a symbolic link out of the game
// directory.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/index.h"
#include "util/error.h"
#include "util/json.h"

namespace tv {

inline constexpr std::string_view kRollbackJournalFileName = "rollback-journal.json";

// The roll back journal in the game directory's launcher folder. No disk
// access.
std::filesystem::path rollback_journal_path(const std::filesystem::path& game_dir);

// One roll back, written before anything moves so that a roll back cut short
// is finished by the next command, the way a swap is.
struct RollbackJournal {
  std::vector<std::string> restore;  // paths in the previous folder, moved back in this order
  std::vector<std::string> drop;     // the newer build's files in their way, deleted first
  std::optional<InstallIndex> index; // made current afterwards; none: the index is deleted
  bool operator==(const RollbackJournal&) const = default;
};

Result<RollbackJournal> parse_rollback_journal(std::string_view text);
json::Value to_json(const RollbackJournal& j);

// Under the game directory's lock, finishes whatever update or roll back
// was cut short, then moves every file of the previous folder back to its
// place in the game directory, makes the index of the build that the last
// swap replaced the installed one (or, when no index was kept, deletes the
// install index) and removes the previous folder, all from a roll back
// journal made durable before the first move. Fails with "there is no earlier
// build to go back to" when there is no previous folder. A file or folder of
// the newer build that stands where an earlier file goes is deleted; one
// that no build accounts for stops the roll back before anything moves. A
// roll back cut short is finished by the next command, or by this one run
// again.
Result<void> restore_previous_build(const std::filesystem::path& game_dir);

// Carries out the roll back journal, if there is one, for a caller that holds
// the game directory's lock. A journal that cannot be read stays where it is
// and is an error every time.
Result<void> finish_pending_rollback(const std::filesystem::path& game_dir);

// --- For tests ---------------------------------------------------------------

enum class RollbackStep { WriteJournal, Drop, MoveBack, SaveIndex, DeleteJournal };
// Called just before each step with the path it changes; an error stops the
// roll back there, as a crash would.
using RollbackHook = std::function<Result<void>(RollbackStep step, const std::filesystem::path& target)>;
Result<void> restore_previous_build(const std::filesystem::path& game_dir, const RollbackHook& hook);
Result<void> finish_pending_rollback(const std::filesystem::path& game_dir, const RollbackHook& hook);

// Appends the path, relative to `root`, of every entry below `dir` that is
// not a folder, depth first in the order the system lists them. Symbolic
// links are listed, never descended into.
Result<void> list_files_under(const std::filesystem::path& dir, const std::filesystem::path& root,
                              std::vector<std::filesystem::path>& out);

// The first folder between `base` and `target` (both excluded) that is a
// symbolic link. Going through one could reach outside the game directory.
std::optional<std::filesystem::path> link_on_the_way(const std::filesystem::path& base,
                                                     const std::filesystem::path& target);

}  // namespace tv
