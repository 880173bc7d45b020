// Downloading: every chunk that no local source holds is fetched, paced,
// decompressed, measured, hashed and stored in the chunk store, up to 8 at a
// time. The work runs on threads of its own; the outcomes come back over a
// queue, so that the install's own thread makes every report, one at a time,
// in the order in which the downloads completed.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <zstd.h>
#include <zstd_errors.h>

#include "install/engine/file_io.h"
#include "install/engine/pacer.h"
#include "install/engine/state.h"
#include "platform/files.h"
#include "platform/system.h"
#include "util/handle.h"
#include "util/sha256.h"

namespace tv::engine {

namespace {

constexpr std::size_t kMaxInFlight = 8;
constexpr std::size_t kReleaseEvery = 64;  // outcomes
// Bodies fetched and waiting for a processor: enough that a processor never
// waits for a fetch to finish while one is done, no more, as each may be a
// chunk's worth of memory.
constexpr std::size_t kMaxWaiting = 2;

struct Wanted {
  std::string hash;
  std::uint64_t size = 0;
};

struct Outcome {
  Result<std::filesystem::path> stored;
  std::string hash;
  std::uint64_t downloaded = 0;  // the counter after this chunk
  std::uint64_t rate = 0;
};

// What one download thread keeps between chunks, so that a phase of
// thousands of chunks allocates its buffers once per thread.
class Worker {
 public:
  // Decompresses a whole chunk object into a buffer of size + 1 bytes.
  // Nothing when the object holds more than `size` bytes: that is enough to
  // know the chunk is wrong, without holding whatever a bad object would
  // expand to.
  Result<std::optional<std::span<const std::uint8_t>>> decompress(std::string_view body, std::uint64_t size) {
    if (!dctx_) {
      dctx_.reset(ZSTD_createDCtx());
      if (!dctx_) return fail("could not allocate a zstd decompression context");
    }
    ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_and_parameters);
    // The output goes straight into our buffer, with no window buffer inside zstd.
    ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_stableOutBuffer, 1);
    std::size_t cap = static_cast<std::size_t>(size) + 1;
    if (capacity_ < cap) {
      buffer_.reset(new std::uint8_t[cap]);
      capacity_ = cap;
    }
    ZSTD_outBuffer out{buffer_.get(), cap, 0};
    ZSTD_inBuffer in{body.data(), body.size(), 0};
    std::size_t remaining = 1;
    for (;;) {
      std::size_t in_before = in.pos, out_before = out.pos;
      remaining = ZSTD_decompressStream(dctx_.get(), &out, &in);
      // zstd refuses to go on once the output would not fit the buffer.
      if (ZSTD_getErrorCode(remaining) == ZSTD_error_dstSize_tooSmall) return std::nullopt;
      if (ZSTD_isError(remaining)) return fail(Error(ZSTD_getErrorName(remaining)));
      if (out.pos == out.size || in.pos == in.size) break;
      if (in.pos == in_before && out.pos == out_before) break;
    }
    if (out.pos > size) return std::nullopt;
    if (in.pos == in.size && remaining != 0) return fail("incomplete frame");
    return std::span<const std::uint8_t>(buffer_.get(), out.pos);
  }

 private:
  CHandle<ZSTD_DCtx, ZSTD_freeDCtx> dctx_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
};

// Eight threads fetch, one chunk each at a time; what comes after a body has
// arrived (decompressing, proving, storing) runs on a pool as large as the
// machine, so that the eight fetches stay in flight while SHA-256 and the
// disk work. A fetched body waits in a short queue for a free processor;
// while the queue is full the fetchers wait, which bounds the memory.
class Downloads {
 public:
  Downloads(EngineState& s, std::vector<Wanted> list)
      : s_(s), list_(std::move(list)), store_(chunks_dir(s.game_dir)), pacer_(*s.pacer), counter_(s.patch_bytes) {}

  Result<void> run() {
    platform::release_free_memory();  // what patching held, its patches among it
    std::size_t fetchers = std::min(kMaxInFlight, list_.size());
    std::size_t processors = std::min<std::size_t>(platform::usable_cores(), list_.size());
    fetchers_left_ = fetchers;
    std::vector<std::thread> threads;
    threads.reserve(fetchers + processors);
    for (std::size_t i = 0; i < fetchers; ++i) threads.emplace_back([this] { fetch_all(); });
    for (std::size_t i = 0; i < processors; ++i) threads.emplace_back([this] { process_all(); });

    std::vector<Outcome> outcomes;
    outcomes.reserve(list_.size());
    while (outcomes.size() < list_.size()) {
      Outcome o;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !done_.empty(); });
        o = std::move(done_.front());
        done_.pop_front();
      }
      if (o.stored) s_.report(InstallPhase::Downloading, o.downloaded, 0, o.rate, o.downloaded);
      outcomes.push_back(std::move(o));
      // Bodies pass from the fetching threads to the processing ones, and
      // the heap would otherwise keep the most it ever held of them.
      if (outcomes.size() % kReleaseEvery == 0) platform::release_free_memory();
    }
    for (auto& t : threads) t.join();

    s_.downloaded = counter_.load();
    for (Outcome& o : outcomes) {
      if (!o.stored) return fail(std::move(o.stored).error());
      s_.chunk_map.insert_or_assign(std::move(o.hash), StoredChunk{std::move(*o.stored), true});
    }
    return {};
  }

  Result<std::filesystem::path> download_one(const Wanted& w) {
    TV_ASSIGN(std::string body, fetch(w));
    Worker worker;
    return store(worker, w, std::move(body));
  }

 private:
  struct Body {
    const Wanted* wanted = nullptr;
    std::string bytes;
  };

  void fetch_all() {
    for (;;) {
      std::size_t i = next_.fetch_add(1);
      if (i >= list_.size()) break;
      const Wanted& w = list_[i];
      auto body = fetch(w);
      std::unique_lock lock(mutex_);
      if (!body) {
        finish(Outcome{.stored = fail(std::move(body).error()), .hash = w.hash}, w);
        continue;
      }
      room_.wait(lock, [&] { return waiting_.size() < kMaxWaiting; });
      waiting_.push_back(Body{&w, std::move(*body)});
      work_.notify_one();
    }
    std::lock_guard lock(mutex_);
    if (--fetchers_left_ == 0) work_.notify_all();
  }

  void process_all() {
    Worker worker;
    for (;;) {
      Body body;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return !waiting_.empty() || fetchers_left_ == 0; });
        if (waiting_.empty()) return;
        body = std::move(waiting_.front());
        waiting_.pop_front();
      }
      room_.notify_one();
      const Wanted& w = *body.wanted;
      Outcome o{.stored = store(worker, w, std::move(body.bytes)), .hash = w.hash};
      std::lock_guard lock(mutex_);
      finish(std::move(o), w);
    }
  }

  // Called under the lock. Counting under it keeps the reports' figures
  // rising in the order the reports are made.
  void finish(Outcome o, const Wanted& w) {
    if (o.stored) {
      o.downloaded = counter_.fetch_add(w.size) + w.size;
      o.rate = pacer_.rate(o.downloaded, s_.hooks.clock.now());
    }
    done_.push_back(std::move(o));
    ready_.notify_one();
  }

  // The control check, the request and the pace: one download in flight.
  Result<std::string> fetch(const Wanted& w) {
    TV_TRY(s_.control_check());
    TV_ASSIGN(std::string body, s_.fetch(chunk_object_key(w.hash)));
    auto wait = pacer_.on_body(body.size(), s_.control.bandwidth_limit.load(std::memory_order_relaxed),
                               s_.hooks.clock.now());
    if (wait.count() > 0) s_.hooks.clock.sleep(wait);
    return body;
  }

  Result<std::filesystem::path> store(Worker& worker, const Wanted& w, std::string body) {
    auto plain = worker.decompress(body, w.size);
    if (!plain) return fail(std::move(plain).error().context("decompress chunk {}", w.hash));
    if (!*plain || (*plain)->size() != w.size || sha256_hex(**plain) != w.hash)
      return failf("chunk {} did not check out", w.hash);
    body = std::string();  // the compressed copy is no longer needed while writing

    auto final_path = store_ / w.hash;
    auto part = store_ / (w.hash + ".part");
    TV_ASSIGN(auto out, OutputFile::create(part));
    TV_TRY(out.write(**plain));
    TV_TRY(out.close());
    TV_TRY(platform::rename_over(part, final_path));
    return final_path;
  }

  EngineState& s_;
  const std::vector<Wanted> list_;
  const std::filesystem::path store_;
  Pacer& pacer_;
  std::atomic<std::uint64_t> counter_;
  std::atomic<std::size_t> next_{0};

  std::mutex mutex_;
  std::condition_variable ready_;  // an outcome for the install's thread
  std::condition_variable work_;   // a body for the processors, or the fetchers are done
  std::condition_variable room_;   // room in the queue of bodies
  std::deque<Body> waiting_;
  std::size_t fetchers_left_ = 0;
  std::deque<Outcome> done_;
};

}  // namespace

Result<void> run_downloading(EngineState& s) {
  std::vector<Wanted> list;
  std::unordered_set<std::string_view> listed;
  std::uint64_t to_fetch = 0, wanted_bytes = 0;
  for (const ManifestFile* file : s.changed) {
    if (s.patched.contains(file->path)) continue;
    wanted_bytes += file->size;
    for (const ManifestChunk& chunk : file->chunks) {
      if (s.chunk_map.contains(chunk.hash) || listed.contains(chunk.hash)) continue;
      TV_TRY(check_chunk_size(chunk));
      listed.insert(chunk.hash);
      list.push_back(Wanted{chunk.hash, chunk.size});
      to_fetch += chunk.size;
    }
  }
  s.reused_bytes = wanted_bytes > to_fetch ? wanted_bytes - to_fetch : 0;
  s.downloaded = s.patch_bytes;
  s.pacer.emplace(s.hooks.clock.now());
  if (list.empty()) return {};
  return Downloads(s, std::move(list)).run();
}

Result<std::filesystem::path> download_chunk_now(EngineState& s, const std::string& hash, std::uint64_t size) {
  TV_ASSIGN(auto path, Downloads(s, {}).download_one(Wanted{hash, size}));
  s.downloaded += size;
  s.reused_bytes -= std::min(s.reused_bytes, size);
  return path;
}

}  // namespace tv::engine
