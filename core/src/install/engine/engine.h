// The install, update and verify engine: brings a game directory to the build
// of a verified manifest. It finishes a swap left pending, checks which files
// are already right, reuses every chunk already on the machine, fetches the
// rest as patches or chunks, assembles the new files in the staging folder and
// swaps them into place through the journal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "install/journal.h"
#include "install/manifest.h"
#include "util/clock.h"
#include "util/error.h"

namespace tv {

// The control block of one install. The command side writes it at any
// moment; the engine only reads it.
struct InstallControl {
  std::atomic<std::uint64_t> bandwidth_limit{0};  // bytes per second; 0 = no limit
  std::atomic<bool> paused{false};
  std::atomic<bool> cancelled{false};
};

// The phases of an install, in the order they run.
enum class InstallPhase { Checking, Indexing, Patching, Downloading, Assembling, Finishing };

// "checking", "indexing", "patching", "downloading", "assembling" or
// "finishing": the text that progress reports show.
std::string_view phase_name(InstallPhase phase);

// One progress report. `total_bytes` and `files_total` are the same in every
// report of an install; the engine never sets `message`.
struct InstallProgress {
  InstallPhase phase = InstallPhase::Checking;
  std::string build;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_per_second = 0;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::string> message;
  bool operator==(const InstallProgress&) const = default;
};

struct InstallSummary {
  std::string build;
  std::uint64_t changed_files = 0;
  std::uint64_t downloaded_bytes = 0;  // patch objects plus chunks at their uncompressed size
  std::uint64_t reused_bytes = 0;
  double seconds = 0;
};

// The error of an install that the player cancelled: text "cancelled", kind
// ErrorKind::Cancelled, by which callers tell it apart.
struct Cancelled {
  operator Error() const { return Error("cancelled", ErrorKind::Cancelled); }
};

// Called on the install's own thread, one report at a time, in order.
using ProgressFn = std::function<void(const InstallProgress&)>;

// The whole content-server object named by `key`, or an error. Every body
// has a bound known before it is read: an object of more than `max_bytes`
// is refused, without holding more than that. Called from up to 8 download
// threads at once, so it must be safe to share.
using FetchFn = std::function<Result<std::string>(const std::string& key, std::uint64_t max_bytes)>;

// What arrived of an object written to a file: its length and the lowercase
// hex SHA-256 of its bytes.
struct FetchedObject {
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const FetchedObject&) const = default;
};

// The content-server object named by `key`, written to a new file at `file`
// as it arrives, so that an object of any size costs no memory; called for
// patches, from several threads at once (one per patch under way), so it
// must be safe to share. An object of more than `max_bytes` is refused, and
// no more than that is written. On an error the file may be left partly
// written: the caller removes it.
using FetchToFileFn = std::function<Result<FetchedObject>(const std::string& key, std::uint64_t max_bytes,
                                                          const std::filesystem::path& file)>;

// A fetch to a file over a fetch of whole objects, for callers whose objects
// are in memory anyway.
FetchToFileFn fetch_whole_to_file(FetchFn fetch);

// Places in finishing where `InstallHooks::interrupt` is asked whether to go
// on; an error there ends the install as a crash at that moment would.
// "after-direct-write" comes after each chunk written straight into its staged
// file while downloading, from the download threads (so the hook must be safe
// to call from several threads at once).
inline constexpr std::string_view kPointAfterDirectWrite = "after-direct-write";
inline constexpr std::string_view kPointBeforePreviousRemoved = "before-previous-removed";
inline constexpr std::string_view kPointBeforeJournal = "before-journal";
inline constexpr std::string_view kPointBeforeCommit = "before-commit";
inline constexpr std::string_view kPointAfterCommit = "after-commit";

struct InstallHooks {
  Clock clock = Clock::system();
  std::function<Result<void>(std::string_view point)> interrupt;
  // Handed to the swap, to cut it short between its moves.
  SwapHook swap;
  // The index as the caller read it before the install took the lock; used
  // instead of reading it again while its file is unchanged.
  std::shared_ptr<IndexReading> index_read_before;
};

// The chunk store in the game directory's launcher folder: chunks kept by
// their hash until an install has succeeded, so that a later attempt reuses
// them. No disk access.
std::filesystem::path chunks_dir(const std::filesystem::path& game_dir);

// Returns when neither `paused` nor `cancelled` is set, polling every 200 ms
// while paused; fails with Cancelled once `cancelled` is set.
Result<void> check_control(const InstallControl& control, const Clock& clock = Clock::system());

// Brings `game_dir` to `manifest`'s build. With `verify`, every file is
// hashed instead of trusting the install index. Blocks until the install has
// ended; the downloads run on worker threads of their own, while every
// progress report is made from the calling thread. Chunks come through
// `fetch`, patches through `fetch_to_file`; without it, patches are fetched
// whole through `fetch` and then written to their file.
Result<InstallSummary> install_build(const std::filesystem::path& game_dir, const Manifest& manifest,
                                     bool verify, std::shared_ptr<const InstallControl> control,
                                     ProgressFn progress, FetchFn fetch, FetchToFileFn fetch_to_file = {},
                                     const InstallHooks& hooks = {});

// Lowercase hex SHA-256 of a whole file, read in blocks of 1 MiB. Errors are
// the system's, unchanged.
Result<std::string> hash_file(const std::filesystem::path& path);

// Rebuilds `target_path` from the file at `old_path` and a zstd patch whose
// one frame was made with the old file as its raw-content prefix. Errors carry
// no context; a target left by an error is not removed here.
Result<void> apply_patch(const std::filesystem::path& old_path, std::string_view patch,
                         const std::filesystem::path& target_path);

}  // namespace tv
