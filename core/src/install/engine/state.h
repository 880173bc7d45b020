// The working state that the phases of one install share, and the phases
// themselves. Internal to the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "install/engine/engine.h"
#include "install/engine/file_io.h"
#include "install/engine/pacer.h"
#include "install/index.h"
#include "install/manifest.h"

namespace tv::engine {

// Where the bytes of one chunk can be read.
struct StoredChunk {
  std::filesystem::path path;  // a file of the chunk store: the whole file is the chunk
  bool checked = false;        // downloaded and checked by this run
};
struct ChunkInFile {
  std::filesystem::path path;  // a game file
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
using ChunkSource = std::variant<StoredChunk, ChunkInFile>;

struct EngineState {
  EngineState(const std::filesystem::path& game_dir, const Manifest& manifest, bool verify,
              const InstallControl& control, const ProgressFn& progress, const FetchFn& fetch,
              const FetchToFileFn& fetch_to_file, const InstallHooks& hooks)
      : game_dir(game_dir), manifest(manifest), verify(verify), control(control), progress(progress),
        fetch(fetch), fetch_to_file(fetch_to_file), hooks(hooks) {}

  const std::filesystem::path& game_dir;
  const Manifest& manifest;
  const bool verify;
  const InstallControl& control;
  const ProgressFn& progress;
  const FetchFn& fetch;
  const FetchToFileFn& fetch_to_file;
  const InstallHooks& hooks;

  std::chrono::steady_clock::time_point started_at;
  std::uint64_t total = 0;
  InstallIndex index;

  std::unordered_set<std::string> up_to_date;
  // Whether checking changed an entry of the index as it was read from disk.
  bool index_refreshed = false;
  std::vector<const ManifestFile*> changed;  // in manifest order
  std::vector<std::string> removed;          // in the installed manifest's order
  std::unordered_map<std::string, ChunkSource> chunk_map;
  std::optional<std::string> installed_build;
  std::unordered_set<std::string> patched;
  std::uint64_t patch_bytes = 0;
  std::uint64_t reused_bytes = 0;
  std::uint64_t downloaded = 0;  // the downloaded counter once downloading has ended
  std::optional<Pacer> pacer;    // from the start of downloading
  std::uint64_t assembled = 0;
  // The files that downloading wrote whole into staging, each with whether it
  // checked out; assembly writes the others.
  std::unordered_map<std::string, bool> written;
  // While downloading: the write-behind of the files it writes whole.
  WriteBehind* write_behind = nullptr;

  Result<void> control_check() {
    if (!pacer) return check_control(control, hooks.clock);
    auto asked = hooks.clock.now();
    auto result = check_control(control, hooks.clock);
    pacer->exclude(asked, hooks.clock.now());  // the time it waited paused
    return result;
  }
  Result<void> interrupt(std::string_view point) const {
    if (hooks.interrupt) return hooks.interrupt(point);
    return {};
  }
  void report(InstallPhase phase, std::uint64_t done_bytes, std::uint64_t files_done,
              std::uint64_t bytes_per_second, std::uint64_t downloaded_bytes) const;
};

// The phases, in the order install_build runs them.
Result<void> run_checking(EngineState& s);
Result<void> run_indexing(EngineState& s);
Result<void> run_patching(EngineState& s);
Result<void> run_downloading(EngineState& s);
Result<void> run_assembling(EngineState& s);
Result<InstallSummary> run_finishing(EngineState& s);

// Downloads one chunk as the downloading phase would, for a local source that
// turned out not to hold it, and counts it as downloaded rather than reused.
// Returns the path of the stored chunk.
Result<std::filesystem::path> download_chunk_now(EngineState& s, const std::string& hash, std::uint64_t size);

// Rebuilds `target_path` from the file at `old_path` and a patch, as
// apply_patch does, and returns the digest of the bytes written.
Result<std::string> apply_patch_hashed(const std::filesystem::path& old_path, std::string_view patch,
                                       const std::filesystem::path& target_path);

// Where a patch is written as it arrives, until it has been applied: in the
// chunk store, whose names are our own (no manifest path can meet it), which
// a successful install removes and indexing passes over (".part"). Patches
// fetched at the same time each have a slot of their own.
std::filesystem::path patch_download_path(const std::filesystem::path& game_dir, std::size_t slot = 0);

// The object key of a chunk: "chunks/{first two}/{hash}.zst".
std::string chunk_object_key(std::string_view hash);
// The most bytes the object of a chunk of `size` bytes can hold: zstd's
// bound for a frame of that content.
std::uint64_t chunk_object_bound(std::uint64_t size);

// The largest chunk the engine holds in memory. Builds cut chunks of at most
// 4 MiB; each download holds one chunk and its compressed object, assembly
// one more. A manifest's size above this is refused, naming the chunk, before
// anything of that size is allocated.
inline constexpr std::uint64_t kMaxChunkSize = std::uint64_t{256} << 20;
Result<void> check_chunk_size(const ManifestChunk& chunk);

}  // namespace tv::engine
