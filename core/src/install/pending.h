// An update, a roll back or an uninstall that was cut short (a crash, a power
// cut, a file that could not move) leaves its journal behind. Until it is
// finished the game folder is neither build: every command that changes or
// starts the game finishes it first, and the commands that only look report
// it.
#pragma once

#include <filesystem>

#include "util/error.h"

namespace tv {

// Whether a swap, a roll back or an uninstall waits to be finished. Reads,
// never changes.
bool has_pending_change(const std::filesystem::path& game_dir);

// What to do with a journal that cannot be read: refuse, like every command
// that goes on to change the game, or pass over it, for an uninstall, which
// deletes it with everything else of the launcher's.
enum class UnreadableJournal { Refuse, PassOver };

// Finishes a pending swap, roll back or uninstall for a caller that holds
// the game directory's lock. When it cannot, the error says which is unfinished in
// which game folder, with what stopped it as the cause.
Result<void> finish_pending_changes(const std::filesystem::path& game_dir,
                                    UnreadableJournal unreadable = UnreadableJournal::Refuse);

// The same, taking the lock only when something is pending.
Result<void> resume_pending_changes(const std::filesystem::path& game_dir);

}  // namespace tv
