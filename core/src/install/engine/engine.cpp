// The engine's entry point: the start steps, then the six phases in order.
#include "install/engine/engine.h"

#include <algorithm>
#include <system_error>

#include <zstd.h>

#include "install/engine/state.h"
#include "install/index.h"
#include "install/journal.h"
#include "install/pending.h"

namespace tv {

Result<void> check_control(const InstallControl& control, const Clock& clock) {
  for (;;) {
    bool cancelled = control.cancelled.load(std::memory_order_acquire);
    if (cancelled) return fail(Cancelled{});
    if (!control.paused.load(std::memory_order_acquire)) return {};
    clock.sleep(std::chrono::milliseconds(200));
  }
}

std::string_view phase_name(InstallPhase phase) {
  switch (phase) {
    case InstallPhase::Checking: return "checking";
    case InstallPhase::Indexing: return "indexing";
    case InstallPhase::Patching: return "patching";
    case InstallPhase::Downloading: return "downloading";
    case InstallPhase::Assembling: return "assembling";
    case InstallPhase::Finishing: return "finishing";
  }
  return "checking";
}

std::filesystem::path chunks_dir(const std::filesystem::path& game_dir) { return launcher_dir(game_dir) / "chunks"; }

namespace engine {

void EngineState::report(InstallPhase phase, std::uint64_t done_bytes, std::uint64_t files_done,
                         std::uint64_t bytes_per_second, std::uint64_t downloaded_bytes) const {
  if (!progress) return;
  progress(InstallProgress{
      .phase = phase,
      .build = manifest.build,
      .done_bytes = done_bytes,
      .total_bytes = total,
      .files_done = files_done,
      .files_total = manifest.files.size(),
      .bytes_per_second = bytes_per_second,
      .downloaded_bytes = downloaded_bytes,
      .message = std::nullopt,
  });
}

std::filesystem::path patch_download_path(const std::filesystem::path& game_dir, std::size_t slot) {
  return chunks_dir(game_dir) / (slot == 0 ? std::string("patch.part") : fmt::format("patch-{}.part", slot));
}

std::string chunk_object_key(std::string_view hash) {
  // Manifests name chunks by 64 hex characters; a shorter name still makes
  // a key (the server will not have it) rather than a crash.
  return fmt::format("chunks/{}/{}.zst", hash.substr(0, 2), hash);
}

std::uint64_t chunk_object_bound(std::uint64_t size) {
  // Sizes past kMaxChunkSize never reach a download.
  return ZSTD_compressBound(static_cast<std::size_t>(std::min(size, kMaxChunkSize)));
}

Result<void> check_chunk_size(const ManifestChunk& chunk) {
  if (chunk.size > kMaxChunkSize)
    return failf("chunk {} is too large to install: {} bytes, more than {}", chunk.hash, chunk.size, kMaxChunkSize);
  return {};
}

}  // namespace engine

Result<InstallSummary> install_build(const std::filesystem::path& game_dir, const Manifest& manifest,
                                     bool verify, std::shared_ptr<const InstallControl> control,
                                     ProgressFn progress, FetchFn fetch, FetchToFileFn fetch_to_file,
                                     const InstallHooks& hooks) {
  static const InstallControl kNoControl;
  const InstallControl& ctl = control ? *control : kNoControl;
  if (!fetch_to_file) fetch_to_file = fetch_whole_to_file(fetch);
  engine::EngineState s(game_dir, manifest, verify, ctl, progress, fetch, fetch_to_file, hooks);

  s.started_at = hooks.clock.now();

  // Before anything is written, also the lock file: the paths must be ones
  // this system can install.
  TV_TRY(check_paths_on_this_system(game_dir, manifest));
  TV_ASSIGN(platform::FileLock lock, lock_game_dir(game_dir));
  TV_TRY(finish_pending_changes(game_dir));
  if (hooks.index_read_before && index_unchanged_since(game_dir, *hooks.index_read_before))
    s.index = std::move(hooks.index_read_before->index);
  else
    s.index = load_install_index(game_dir);
  for (const ManifestFile& f : manifest.files) s.total += f.size;

  auto result = [&]() -> Result<InstallSummary> {
    TV_TRY(engine::run_checking(s));
    TV_TRY(engine::run_indexing(s));
    TV_TRY(engine::run_patching(s));
    TV_TRY(engine::run_downloading(s));
    TV_TRY(engine::run_assembling(s));
    return engine::run_finishing(s);
  }();
  // A cancelled install ends as cancelled, whatever failed first: a download
  // that met the cancel mid-transfer has a transfer error of its own.
  if (!result && ctl.cancelled.load(std::memory_order_acquire)) return fail(Cancelled{});
  return result;
}

}  // namespace tv
