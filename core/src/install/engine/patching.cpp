// Patching: a changed file is rebuilt from its present copy and a zstd patch
// when the patch is smaller than the chunks still missing for that file. A
// patch that cannot be used leaves the file to its chunks; only a failed
// fetch or an unreadable result ends the install.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <zstd.h>

#include "install/engine/file_io.h"
#include "install/engine/state.h"
#include "platform/files.h"
#include "platform/mapping_hints.h"
#include "platform/system.h"
#include "util/codec.h"
#include "util/handle.h"
#include "util/sha256.h"

namespace tv {

namespace {
Error zstd_error(std::size_t code) { return Error(ZSTD_getErrorName(code)); }
}  // namespace

Result<void> apply_patch(const std::filesystem::path& old_path, std::string_view patch,
                         const std::filesystem::path& target_path) {
  TV_TRY(engine::apply_patch_hashed(old_path, patch, target_path));
  return {};
}

FetchToFileFn fetch_whole_to_file(FetchFn fetch) {
  return [fetch = std::move(fetch)](const std::string& key, std::uint64_t max_bytes,
                                    const std::filesystem::path& file) -> Result<FetchedObject> {
    TV_ASSIGN(std::string bytes, fetch(key, max_bytes));
    TV_ASSIGN(auto out, engine::OutputFile::create(file));
    TV_TRY(out.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    TV_TRY(out.close());
    return FetchedObject{bytes.size(), sha256_hex(bytes)};
  };
}

namespace engine {

namespace {

// Hashes the output as zstd makes it, on a thread of its own: the bytes
// before the output position are final, and hashing them beside the decoding
// takes the digest off the patch's time.
class TrailingDigest {
 public:
  explicit TrailingDigest(std::span<const std::uint8_t> out) : out_(out) {
    if (platform::usable_cores() > 1) thread_ = std::thread([this] { run(); });
  }
  ~TrailingDigest() { stop(); }
  TrailingDigest(const TrailingDigest&) = delete;
  TrailingDigest& operator=(const TrailingDigest&) = delete;

  void advance(std::size_t made) {
    {
      std::lock_guard lock(mutex_);
      made_ = made;
    }
    moved_.notify_one();
  }
  // The digest of the first `made` bytes, the last count passed to advance().
  std::string finish() {
    stop();
    if (hashed_ < made_) digest_.update(out_.subspan(hashed_, made_ - hashed_));
    return digest_.finish_hex();
  }

 private:
  static constexpr std::size_t kStep = 4 << 20;

  void run() {
    for (;;) {
      std::size_t made;
      bool done;
      {
        std::unique_lock lock(mutex_);
        moved_.wait(lock, [&] { return done_ || made_ - hashed_ >= kStep; });
        made = made_;
        done = done_;
      }
      if (made > hashed_) digest_.update(out_.subspan(hashed_, made - hashed_));
      hashed_ = made;
      if (done) return;
    }
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    moved_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  const std::span<const std::uint8_t> out_;
  Sha256 digest_;
  std::size_t hashed_ = 0;  // by the hashing thread, or after it has ended
  std::mutex mutex_;
  std::condition_variable moved_;
  std::size_t made_ = 0;
  bool done_ = false;
  std::thread thread_;
};

// Maps the output's pages (and the old file's at about the same place) a
// little ahead of the decoder, on a thread of its own: most of a patch's
// decoding would otherwise be page faults, one page at a time. It keeps at
// most kLead ahead, so that no page counts as written long before it is.
class Prefaulter {
 public:
  Prefaulter(std::span<std::uint8_t> out, std::span<const std::uint8_t> old) : out_(out), old_(old) {
    if (platform::usable_cores() > 2) thread_ = std::thread([this] { run(); });
  }
  ~Prefaulter() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    moved_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  Prefaulter(const Prefaulter&) = delete;
  Prefaulter& operator=(const Prefaulter&) = delete;

  void advance(std::size_t made) {
    {
      std::lock_guard lock(mutex_);
      made_ = made;
    }
    moved_.notify_one();
  }

 private:
  static constexpr std::size_t kStep = 4 << 20;
  static constexpr std::size_t kLead = 32 << 20;

  void run() {
    std::size_t mapped = 0;
    while (mapped < out_.size()) {
      {
        std::unique_lock lock(mutex_);
        moved_.wait(lock, [&] { return done_ || mapped < made_ + kLead; });
        if (done_) return;
      }
      std::size_t n = std::min(kStep, out_.size() - mapped);
      platform::prefault_for_writing(out_.subspan(mapped, n));
      if (!old_.empty()) {
        std::size_t at = static_cast<std::size_t>(static_cast<double>(mapped) / out_.size() * old_.size());
        if (at < old_.size()) platform::prefault_for_reading(old_.subspan(at, std::min(n, old_.size() - at)));
      }
      mapped += n;
    }
  }

  const std::span<std::uint8_t> out_;
  const std::span<const std::uint8_t> old_;
  std::mutex mutex_;
  std::condition_variable moved_;
  std::size_t made_ = 0;
  bool done_ = false;
  std::thread thread_;
};

// A rebuilt file, its digest perhaps still being computed beside whatever
// the install's thread goes on with.
class PatchedFile {
 public:
  explicit PatchedFile(std::string digest) : digest_(std::move(digest)) {}
  PatchedFile(platform::MappedFile target, std::unique_ptr<TrailingDigest> digest)
      : target_(std::move(target)), trailing_(std::move(digest)) {}

  // The digest of the bytes written, once the file is closed.
  Result<std::string> finish() {
    if (trailing_) {
      digest_ = trailing_->finish();
      trailing_.reset();
      TV_TRY(target_.close());
    }
    return digest_;
  }

 private:
  platform::MappedFile target_;
  std::unique_ptr<TrailingDigest> trailing_;  // hashes the mapping: goes first
  std::string digest_;
};

// Decodes into the target mapped at the size that the patch's frames
// declare. With the whole output in place zstd keeps no window of its own:
// the old file and the output it has made are the window. The patch is fed
// in slices, so that the output grows step by step for the digest to follow,
// which may still be computed when this returns.
Result<PatchedFile> decode_into_mapping(ZSTD_DCtx* dctx, std::string_view patch, std::uint64_t size,
                                        const std::filesystem::path& target_path, std::span<const std::uint8_t> old) {
  constexpr std::size_t kSlice = 256 << 10;
  std::size_t rc = ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1);
  if (ZSTD_isError(rc)) return fail(zstd_error(rc));
  // A new file, not the old one emptied: a staged file may be a second name
  // of a chunk in the chunk store.
  std::error_code ignored;
  std::filesystem::remove(target_path, ignored);
  TV_ASSIGN(auto target, platform::MappedFile::create(target_path, size));
  auto out = target.writable();
  auto digest = std::make_unique<TrailingDigest>(out);
  Prefaulter prefaulter(out, old);
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer in{patch.data(), 0, 0};
  std::size_t remaining = 1;
  for (;;) {
    in.size = std::min(patch.size(), in.size + kSlice);
    std::size_t in_before = in.pos, out_before = o.pos;
    remaining = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(remaining)) return fail(zstd_error(remaining));
    digest->advance(o.pos);
    prefaulter.advance(o.pos);
    // Done with all of the patch in view: its frames ended where it ends,
    // or zstd can go no further (the output is full, or the patch ends
    // inside a frame).
    bool stuck = in.pos == in_before && o.pos == out_before;
    if (in.size == patch.size() && (stuck || (in.pos == in.size && remaining == 0))) break;
  }
  if (remaining != 0 || o.pos != o.size) return fail("incomplete frame");
  return PatchedFile(std::move(target), std::move(digest));
}

// For frames that do not declare their size: streamed out through a large
// buffer and hashed as it is written.
Result<PatchedFile> decode_streaming(ZSTD_DCtx* dctx, std::string_view patch,
                                     const std::filesystem::path& target_path) {
  constexpr std::size_t kPiece = 1 << 20;
  std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[kPiece]);
  TV_ASSIGN(auto out, engine::OutputFile::create(target_path));
  Sha256 digest;
  ZSTD_inBuffer in{patch.data(), patch.size(), 0};
  std::size_t remaining = 1;
  for (;;) {
    ZSTD_outBuffer o{piece.get(), kPiece, 0};
    remaining = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(remaining)) return fail(zstd_error(remaining));
    std::span<const std::uint8_t> made(piece.get(), o.pos);
    digest.update(made);
    TV_TRY(out.write(made));
    // With the input used up, a piece that is not full means nothing is left
    // to flush, and a finished frame has flushed everything even when its
    // last piece filled the buffer exactly.
    if (in.pos == in.size && (o.pos < o.size || remaining == 0)) break;
  }
  if (remaining != 0) return fail("incomplete frame");
  TV_TRY(out.close());
  return PatchedFile(digest.finish_hex());
}

// Rebuilds the file; its digest may still be computed when this returns.
Result<PatchedFile> start_patch(const std::filesystem::path& old_path, std::string_view patch,
                                const std::filesystem::path& target_path) {
  // Mapped, not read: the old file may be larger than the memory.
  TV_ASSIGN(auto old, platform::MappedFile::open_read(old_path));
  TV_TRY(create_parent_dirs(target_path));

  CHandle<ZSTD_DCtx, ZSTD_freeDCtx> dctx(ZSTD_createDCtx());
  if (!dctx) return fail("could not allocate a zstd decompression context");
  // The old file stays referenced, not copied, for the patch's one frame.
  auto prefix = old.bytes();
  std::size_t rc = ZSTD_DCtx_refPrefix(dctx.get(), prefix.data(), prefix.size());
  if (ZSTD_isError(rc)) return fail(zstd_error(rc));
  rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, 31);
  if (ZSTD_isError(rc)) return fail(zstd_error(rc));

  unsigned long long size = ZSTD_findDecompressedSize(patch.data(), patch.size());
  if (size != ZSTD_CONTENTSIZE_ERROR && size != ZSTD_CONTENTSIZE_UNKNOWN && size <= SIZE_MAX)
    return decode_into_mapping(dctx.get(), patch, size, target_path, prefix);
  // A truncated or malformed patch is also decoded as a stream, which tells
  // what is wrong with it.
  return decode_streaming(dctx.get(), patch, target_path);
}

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// What came of one patch: the bytes fetched, and the digest of the rebuilt
// file when the patch could be used.
struct PatchOutcome {
  std::uint64_t fetched = 0;
  std::optional<std::string> digest;
};

// Fetches the patch to `patch_file`, checks it, decodes it from that file's
// mapping into `target` and hashes the result as it is made. The patch lies
// on disk, not in memory, and only until it is decoded, whatever came of it.
// No digest when the patch cannot be used (the file falls back to its
// chunks); an error only when it cannot be fetched or the result not hashed.
Result<PatchOutcome> fetch_and_apply_patch(EngineState& s, const Patch& patch, const std::filesystem::path& old,
                                           const std::filesystem::path& target,
                                           const std::filesystem::path& patch_file) {
  // The manifest gives the patch's length: no more is taken.
  auto fetched = s.fetch_to_file(patch.key, patch.size, patch_file);
  if (!fetched) {
    remove_quietly(patch_file);
    return fail(std::move(fetched).error());
  }
  PatchOutcome outcome{.fetched = fetched->size, .digest = std::nullopt};  // counted also when rejected
  if (fetched->sha256 != patch.sha256) {
    remove_quietly(patch_file);
    return outcome;
  }
  auto started = [&]() -> Result<PatchedFile> {
    TV_ASSIGN(auto mapped, platform::MappedFile::open_read(patch_file));
    auto bytes = mapped.bytes();
    return start_patch(old, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), target);
  }();  // the patch's mapping ends here: the decoding is done with it
  remove_quietly(patch_file);
  if (!started) {
    remove_quietly(target);
    return outcome;
  }
  TV_ASSIGN(outcome.digest, started->finish());
  start_writeback(target);
  return outcome;
}

}  // namespace

Result<std::string> apply_patch_hashed(const std::filesystem::path& old_path, std::string_view patch,
                                       const std::filesystem::path& target_path) {
  TV_ASSIGN(auto patched, start_patch(old_path, patch, target_path));
  return patched.finish();
}

Result<void> run_patching(EngineState& s) {
  // Patches of different files are fetched, decoded and hashed side by side,
  // each on a thread of its own, up to one per core. The install's thread
  // makes each control check and report before it starts a patch, and takes
  // the outcomes in file order.
  const std::size_t max_at_once = std::max(1u, platform::usable_cores());
  struct Started {
    const ManifestFile* file;
    std::filesystem::path target;
    std::size_t slot;
    std::future<Result<PatchOutcome>> outcome;
  };
  std::deque<Started> started;
  std::vector<std::size_t> free_slots;
  for (std::size_t slot = max_at_once; slot-- > 0;) free_slots.push_back(slot);
  auto settle = [&]() -> Result<void> {
    Started h = std::move(started.front());
    started.pop_front();
    free_slots.push_back(h.slot);
    TV_ASSIGN(PatchOutcome outcome, h.outcome.get());
    s.patch_bytes += outcome.fetched;
    if (outcome.digest && *outcome.digest == h.file->sha256) {
      TV_TRY(platform::mark_executable_if_program(h.target));
      s.patched.insert(h.file->path);
    } else if (outcome.digest) {
      remove_quietly(h.target);
    }
    return {};
  };
  // On an error the patches under way still end (each future waits for its
  // thread); their staged results are left as a failed install leaves staging.
  for (const ManifestFile* file : s.changed) {
    std::uint64_t missing = 0;
    for (const ManifestChunk& chunk : file->chunks)
      if (!s.chunk_map.contains(chunk.hash)) missing += chunk.size;

    if (!s.installed_build || file->patches.empty()) continue;
    const Patch* chosen = nullptr;
    for (const Patch& p : file->patches)
      if (p.from == *s.installed_build && p.size < missing) {
        chosen = &p;
        break;
      }
    if (!chosen) continue;

    auto old = join_manifest_path(s.game_dir, file->path);
    auto meta = platform::file_metadata(old);
    if (!meta || !meta->is_file()) continue;

    if (started.size() >= max_at_once) TV_TRY(settle());
    TV_TRY(s.control_check());
    s.report(InstallPhase::Patching, 0, 0, 0, 0);

    auto target = join_manifest_path(staging_dir(s.game_dir), file->path);
    std::size_t slot = free_slots.back();
    free_slots.pop_back();
    auto patch_file = patch_download_path(s.game_dir, slot);
    started.push_back(Started{file, target, slot,
                              std::async(std::launch::async, [&s, chosen, old, target, patch_file] {
                                return fetch_and_apply_patch(s, *chosen, old, target, patch_file);
                              })});
  }
  while (!started.empty()) TV_TRY(settle());
  return {};
}

}  // namespace engine
}  // namespace tv
