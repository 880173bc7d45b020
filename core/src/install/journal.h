// The swap journal "swap-journal.json": the whole change of an install,
// written before any live file moves, so that a swap cut short by a crash
// can be finished later from the same record.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "install/index.h"
#include "util/error.h"
#include "util/json.h"

namespace tv {

inline constexpr std::string_view kJournalFileName = "swap-journal.json";

// The journal in the game directory's launcher folder. No disk access.
std::filesystem::path journal_path(const std::filesystem::path& game_dir);

struct Journal {
  std::string build;                 // for information only
  std::vector<std::string> replace;  // staged paths to move into place, new manifest's order
  std::vector<std::string> remove;   // live paths to move aside, previous manifest's order
  InstallIndex index;                // saved once the files have moved
  bool operator==(const Journal&) const = default;
};

// All four keys are required (object or array form).
Result<Journal> read_journal(const json::Value& v);
json::Value to_json(const Journal& j);
// One whole JSON document; the JSON reader's error alone, or "unsafe path in
// swap journal: {}" for a path that no verified manifest could hold.
Result<Journal> parse_journal(std::string_view text);

// Writes the journal as compact JSON through an atomic replace.
Result<void> save_journal(const std::filesystem::path& game_dir, const Journal& j);

// Moves every live file of `replace` and `remove` into the previous folder,
// the staged files into place, saves the index, deletes the journal file and
// removes the staging folder. Safe to run again on a partly done swap: a
// staged file that is gone has already been moved into place.
Result<void> commit_swap(const std::filesystem::path& game_dir, const Journal& journal);

// Finishes the swap of the game directory's journal, if there is one, under
// the game directory's lock (lock_game_dir). A journal that cannot be read
// stays where it is and is an error every time.
Result<void> resume_swap(const std::filesystem::path& game_dir);
// The same for a caller that already holds the lock.
Result<void> finish_pending_swap(const std::filesystem::path& game_dir);

// --- For tests ---------------------------------------------------------------

enum class SwapStep { MoveAside, MoveIntoPlace, SaveIndex, DeleteJournal };

// Called just before each step of a swap with the path the step changes (the
// live path for moves). An error stops the swap there as a failure of the
// step itself would, which lets a test cut a swap short at every point.
using SwapHook = std::function<Result<void>(SwapStep step, const std::filesystem::path& target)>;
Result<void> commit_swap(const std::filesystem::path& game_dir, const Journal& journal, const SwapHook& hook);

}  // namespace tv
