// Downloading: every chunk that no local source holds is fetched, paced,
// decompressed, measured and hashed, up to 8 at a time. A file made only of
// downloaded chunks is written here, each chunk straight to its offset in the
// staged file, and proven whole as its last chunk arrives; a chunk that a
// file assembled later needs is stored in the chunk store for it. The work
// runs on threads of its own; the outcomes come back over a queue, so that
// the install's own thread makes every report, one at a time, in the order in
// which the downloads completed. A game ships tens of thousands of small
// files: one of them costs its request, its bytes and one creation and write
// of its file, and no more calls to the system than that.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <zstd.h>
#include <zstd_errors.h>

#include "install/engine/file_io.h"
#include "install/engine/pacer.h"
#include "install/engine/state.h"
#include "install/engine/workers.h"
#include "platform/files.h"
#include "platform/positioned_file.h"
#include "platform/system.h"
#include "util/handle.h"
#include "util/sha256.h"

namespace tv::engine {

namespace {

constexpr std::size_t kMaxInFlight = 8;
// The heap is given back after this many bytes of chunks, not after a count
// of them: thousands of small chunks hold little, and each release walks
// the whole heap.
constexpr std::uint64_t kReleaseEvery = std::uint64_t{64} << 20;
// A chunk up to this size is decompressed, proven and written by the thread
// that fetched it: that takes less than handing it to a processor and back.
constexpr std::uint64_t kInlineChunk = 256 << 10;
// Bodies fetched and waiting for a processor: enough that a processor never
// waits for a fetch to finish while one is done, no more, as each may be a
// chunk's worth of memory.
constexpr std::size_t kMaxWaiting = 2;
// The bytes of files written whole between two write-behinds of staging.
constexpr std::uint64_t kWriteBehindEvery = std::uint64_t{32} << 20;

struct Wanted {
  std::string hash;
  std::uint64_t size = 0;
};

struct Outcome {
  Result<std::optional<std::filesystem::path>> stored;  // the chunk store's copy, when one was kept
  std::string hash;
  std::uint64_t downloaded = 0;  // the counter after this chunk
  std::uint64_t rate = 0;
  std::uint64_t size = 0;  // of the chunk
};

// A staged file that its downloaded chunks are written into at their offsets,
// in whatever order they arrive, so that each byte is written once. Its
// digest is computed from the chunks as the written prefix grows: a chunk
// that arrives in its turn is hashed from memory, one that arrived early is
// read back (from the page cache) when the prefix reaches it. The write-back
// of the hashed prefix is started as it grows, so that the flush before the
// journal finds little left to do.
class DirectFile {
  static constexpr std::uint64_t kWriteBackStep = 16 << 20;

 public:
  DirectFile(const std::filesystem::path& staging, const ManifestFile* file)
      : file_(file), target_(join_manifest_path(staging, file->path)), have_(file->chunks.size()),
        missing_(file->chunks.size()) {
    offsets_.reserve(file->chunks.size());
    for (const ManifestChunk& chunk : file->chunks) {
      offsets_.push_back(size_);
      size_ += chunk.size;
    }
  }

  const ManifestFile* file() const { return file_; }
  const std::filesystem::path& target() const { return target_; }
  std::uint64_t offset(std::size_t i) const { return offsets_[i]; }
  bool has(std::size_t i) const { return have_[i]; }  // once the setup has ended, or under no writer
  // True once every chunk is in; then whether the file checked out.
  std::optional<bool> checked_out() const { return checked_out_; }

  // What a staged copy left by an interrupted run already holds, each chunk
  // proven by its digest before it counts. Nothing is written; a copy that
  // holds nothing of use is made anew by the first write. Runs before any
  // write, one thread per file.
  void resume(std::vector<std::uint8_t>& buffer) {
    auto meta = platform::file_metadata(target_);
    if (!meta || !meta->is_file() || meta->size != size_) return;
    auto f = platform::PositionedFile::open(target_);
    if (!f) return;
    std::size_t found = 0;
    for (std::size_t i = 0; i < have_.size(); ++i) {
      const ManifestChunk& chunk = file_->chunks[i];
      buffer.resize(static_cast<std::size_t>(chunk.size));
      auto got = f->read_at(offsets_[i], buffer);
      if (!got || *got != buffer.size() || sha256_hex(buffer) != chunk.hash) continue;
      have_[i] = true;
      --missing_;
      ++found;
      if (i == hashed_) {  // the proven prefix goes into the digest on the way
        if (have_.size() > 1) digest().update(buffer);
        ++hashed_;
      }
    }
    if (found == 0) return;
    created_ = true;
    if (missing_ == 0) {
      std::unique_lock lock(mutex_);
      (void)advance(*f, lock);
    }
  }

  // Writes the chunk at index i; `bytes` are proven to be that chunk. The
  // staged file's folder exists already.
  Result<void> write(const EngineState& s, std::size_t i, std::span<const std::uint8_t> bytes) {
    if (have_.size() == 1) return write_whole(s, bytes);
    platform::PositionedFile f;
    {
      std::lock_guard lock(mutex_);
      if (!created_) {
        TV_ASSIGN(f, platform::PositionedFile::create(target_, size_));
        created_ = true;
      }
    }
    if (!f.is_open()) {
      TV_ASSIGN(f, platform::PositionedFile::open(target_));
    }
    TV_TRY(f.write_at(offsets_[i], bytes));
    TV_TRY(s.interrupt(kPointAfterDirectWrite));

    std::unique_lock lock(mutex_);
    have_[i] = true;
    --missing_;
    if (hashing_ || i != hashed_) {  // the prefix reaches it later
      lock.unlock();
      return f.close();
    }
    hashing_ = true;
    lock.unlock();
    if (have_.size() > 1) digest().update(bytes);
    lock.lock();
    ++hashed_;
    TV_TRY(advance(f, lock));
    lock.unlock();
    return f.close();
  }

  // The folder of the staged file, which the phase creates before any
  // chunk is written.
  std::filesystem::path folder() const { return target_.parent_path(); }

 private:
  // A file of one chunk, which has that chunk's digest: created, written in
  // one call and settled, with no write-back of its own (the flush before
  // the journal writes thousands of them together far better).
  Result<void> write_whole(const EngineState& s, std::span<const std::uint8_t> bytes) {
    TV_TRY(platform::PositionedFile::write_whole(target_, bytes));
    if (s.write_behind) s.write_behind->wrote(bytes.size());
    TV_TRY(s.interrupt(kPointAfterDirectWrite));
    std::lock_guard lock(mutex_);
    created_ = true;
    have_[0] = true;
    missing_ = 0;
    hashed_ = 1;
    checked_out_ = file_->chunks.front().hash == file_->sha256;
    return {};
  }

  // Hashes the chunks that wait in order after the prefix, read back from
  // the file, and settles the file once the prefix is whole. Called with the
  // lock held and `hashing_` set (or by the setup, alone); returns with it.
  Result<void> advance(platform::PositionedFile& f, std::unique_lock<std::mutex>& lock) {
    hashing_ = true;
    while (hashed_ < have_.size() && have_[hashed_]) {
      std::size_t i = hashed_;
      lock.unlock();
      auto read = hash_back(f, i);
      lock.lock();
      if (!read) {
        hashing_ = false;
        return read;
      }
      ++hashed_;
    }
    // The prefix is final: its write-back starts in steps while the rest
    // still arrives, rather than all at once at the end.
    std::uint64_t prefix = hashed_ < have_.size() ? offsets_[hashed_] : size_;
    if (prefix - written_back_ >= kWriteBackStep || (hashed_ == have_.size() && prefix > written_back_)) {
      f.start_writeback(written_back_, prefix - written_back_);
      written_back_ = prefix;
    }
    if (hashed_ == have_.size() && !checked_out_) {
      // A file of one chunk has that chunk's digest, proven as it arrived.
      bool ok = (have_.size() == 1 ? file_->chunks.front().hash : digest().finish_hex()) == file_->sha256;
      if (ok) TV_TRY(platform::mark_executable_if_program(target_));
      checked_out_ = ok;
    }
    hashing_ = false;
    return {};
  }

  Result<void> hash_back(platform::PositionedFile& f, std::size_t i) {
    if (have_.size() == 1) return {};
    constexpr std::size_t kPiece = 1 << 20;
    thread_local std::vector<std::uint8_t> piece(kPiece);
    std::uint64_t at = offsets_[i], left = file_->chunks[i].size;
    while (left > 0) {
      std::span<std::uint8_t> into(piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece)));
      TV_ASSIGN(std::size_t got, f.read_at(at, into));
      if (got != into.size()) return failf("chunk {} has the wrong size", file_->chunks[i].hash);
      digest().update(into);
      at += got;
      left -= got;
    }
    return {};
  }

  const ManifestFile* file_;
  const std::filesystem::path target_;
  std::vector<std::uint64_t> offsets_;
  std::uint64_t size_ = 0;

  std::mutex mutex_;
  bool created_ = false;
  std::vector<char> have_;       // the chunks written
  std::size_t missing_;          // chunks not yet written
  std::size_t hashed_ = 0;       // chunks in the digest, the first ones in order
  bool hashing_ = false;         // a thread is adding to the digest
  // By the thread that is hashing; made for a file of several chunks only
  // (a file of one has that chunk's digest), as it is not free to make.
  std::optional<Sha256> digest_;
  Sha256& digest() {
    if (!digest_) digest_.emplace();
    return *digest_;
  }
  std::uint64_t written_back_ = 0;  // bytes from the start whose write-back has begun
  std::optional<bool> checked_out_;
};

// Where a downloaded chunk goes: into the files written here, at their
// places, and into the chunk store when a file assembled later needs it.
struct Placement {
  DirectFile* file = nullptr;
  std::size_t index = 0;
};
struct Destinations {
  std::vector<Placement> places;
  bool keep = false;  // stored in the chunk store
};
using Routes = std::unordered_map<std::string_view, Destinations>;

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

// Eight threads fetch, one chunk each at a time; what comes after a large
// body has arrived (decompressing, proving, storing) runs on a pool as large
// as the machine, so that the eight fetches stay in flight while SHA-256 and
// the disk work. A fetched body waits in a short queue for a free processor;
// while the queue is full the fetchers wait, which bounds the memory. A small
// body is finished by its fetcher, with no hand-off at all.
class Downloads {
 public:
  Downloads(EngineState& s, std::vector<Wanted> list, const Routes& routes)
      : s_(s), list_(std::move(list)), routes_(routes), store_(chunks_dir(s.game_dir)), pacer_(*s.pacer),
        counter_(s.patch_bytes) {}

  Result<void> run() {
    platform::release_free_memory();  // what patching held, its patches among it
    std::size_t fetchers = std::min(kMaxInFlight, list_.size());
    std::size_t large = std::count_if(list_.begin(), list_.end(), [](const Wanted& w) { return w.size > kInlineChunk; });
    std::size_t processors = std::min<std::size_t>(platform::usable_cores(), large);
    fetchers_left_ = fetchers;
    std::vector<std::thread> threads;
    threads.reserve(fetchers + processors);
    for (std::size_t i = 0; i < fetchers; ++i) threads.emplace_back([this] { fetch_all(); });
    for (std::size_t i = 0; i < processors; ++i) threads.emplace_back([this] { process_all(); });

    std::vector<Outcome> outcomes;
    outcomes.reserve(list_.size());
    std::deque<Outcome> batch;
    std::uint64_t unreleased = 0;
    while (outcomes.size() < list_.size()) {
      // Every outcome that waits is taken at once: the threads that finish
      // wake this one only when it has nothing left.
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !done_.empty(); });
        batch.swap(done_);
      }
      for (Outcome& o : batch) {
        if (o.stored) s_.report(InstallPhase::Downloading, o.downloaded, 0, o.rate, o.downloaded);
        unreleased += o.size;
        outcomes.push_back(std::move(o));
      }
      batch.clear();
      // Bodies pass from the fetching threads to the processing ones, and
      // the heap would otherwise keep the most it ever held of them.
      if (unreleased >= kReleaseEvery) {
        platform::release_free_memory();
        unreleased = 0;
      }
    }
    for (auto& t : threads) t.join();

    s_.downloaded = counter_.load();
    for (Outcome& o : outcomes) {
      if (!o.stored) return fail(std::move(o.stored).error());
      if (*o.stored) s_.chunk_map.insert_or_assign(std::move(o.hash), StoredChunk{std::move(**o.stored), true});
    }
    return {};
  }

  // Into the chunk store only.
  Result<std::filesystem::path> download_one(const Wanted& w) {
    TV_ASSIGN(std::string body, fetch(w));
    Worker worker;
    TV_ASSIGN(auto stored, store(worker, w, std::move(body)));
    return std::move(*stored);
  }

 private:
  struct Body {
    const Wanted* wanted = nullptr;
    std::string bytes;
  };

  void fetch_all() {
    Worker worker;  // for the small bodies it finishes itself
    for (;;) {
      std::size_t i = next_.fetch_add(1);
      if (i >= list_.size()) break;
      const Wanted& w = list_[i];
      auto body = fetch(w);
      if (!body) {
        finish(Outcome{.stored = fail(std::move(body).error()), .hash = w.hash}, w);
        continue;
      }
      if (w.size <= kInlineChunk) {
        finish(Outcome{.stored = store(worker, w, std::move(*body)), .hash = w.hash}, w);
        continue;
      }
      std::unique_lock lock(mutex_);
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
      finish(Outcome{.stored = store(worker, w, std::move(body.bytes)), .hash = w.hash}, w);
    }
  }

  // Counting under the lock keeps the reports' figures rising in the order
  // the reports are made.
  void finish(Outcome o, const Wanted& w) {
    o.size = w.size;
    bool wake;
    {
      std::lock_guard lock(mutex_);
      if (o.stored) {
        o.downloaded = counter_.fetch_add(w.size) + w.size;
        o.rate = pacer_.rate(o.downloaded, s_.hooks.clock.now());
      }
      // The install's thread waits only for an empty queue, and takes all
      // of it when it wakes.
      wake = done_.empty();
      done_.push_back(std::move(o));
    }
    if (wake) ready_.notify_one();
  }

  // The control check, the request and the pace: one download in flight.
  Result<std::string> fetch(const Wanted& w) {
    TV_TRY(s_.control_check());
    TV_ASSIGN(std::string body, s_.fetch(chunk_object_key(w.hash), chunk_object_bound(w.size)));
    auto wait = pacer_.on_body(body.size(), s_.control.bandwidth_limit.load(std::memory_order_relaxed),
                               s_.hooks.clock.now());
    if (wait.count() > 0) s_.hooks.clock.sleep(wait);
    return body;
  }

  // Writes the proven chunk to where it is needed: its places in the files
  // written here, and the chunk store when a file assembled later needs it
  // (or nothing routes it, as for a chunk downloaded in assembly).
  Result<std::optional<std::filesystem::path>> store(Worker& worker, const Wanted& w, std::string body) {
    auto plain = worker.decompress(body, w.size);
    if (!plain) return fail(std::move(plain).error().context("decompress chunk {}", w.hash));
    if (!*plain || (*plain)->size() != w.size || sha256_hex(**plain) != w.hash)
      return failf("chunk {} did not check out", w.hash);
    body = std::string();  // the compressed copy is no longer needed while writing

    auto route = routes_.find(w.hash);
    if (route != routes_.end()) {
      for (const Placement& p : route->second.places) TV_TRY(p.file->write(s_, p.index, **plain));
      if (!route->second.keep) return std::nullopt;
    }

    auto final_path = store_ / w.hash;
    auto part = store_ / (w.hash + ".part");
    TV_ASSIGN(auto out, OutputFile::create(part));
    TV_TRY(out.write(**plain));
    TV_TRY(out.close());
    TV_TRY(platform::rename_over(part, final_path));
    return std::optional<std::filesystem::path>(final_path);
  }

  EngineState& s_;
  const std::vector<Wanted> list_;
  const Routes& routes_;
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

// The files made only of chunks that this phase downloads: they are written
// here, not in assembly. A file with a chunk from a local source (the chunk
// store, an installed file, a present copy) is assembled later as before.
std::vector<std::unique_ptr<DirectFile>> direct_files(const EngineState& s) {
  std::vector<std::unique_ptr<DirectFile>> direct;
  const std::filesystem::path staging = staging_dir(s.game_dir);
  for (const ManifestFile* file : s.changed) {
    if (s.patched.contains(file->path) || file->chunks.empty()) continue;
    bool all_missing = std::none_of(file->chunks.begin(), file->chunks.end(),
                                    [&](const ManifestChunk& c) { return s.chunk_map.contains(c.hash); });
    if (all_missing) direct.push_back(std::make_unique<DirectFile>(staging, file));
  }
  return direct;
}

// An interrupted run's staged copies: what they hold is proven and kept, side
// by side, one file per thread. Without a staging folder there are none to
// look for, file by file.
void resume_staged_copies(const EngineState& s, const std::vector<std::unique_ptr<DirectFile>>& direct) {
  if (direct.empty() || !platform::link_metadata(staging_dir(s.game_dir))) return;
  std::vector<DirectFile*> found;
  for (const auto& d : direct) {
    auto meta = platform::file_metadata(d->target());
    if (meta && meta->is_file()) found.push_back(d.get());
  }
  if (found.empty()) return;
  OrderedWork<bool> work(
      found.size(), platform::usable_cores(), found.size(),
      [&](std::size_t i) {
        thread_local std::vector<std::uint8_t> buffer;
        found[i]->resume(buffer);
        return true;
      });
  for (std::size_t i = 0; i < found.size(); ++i) work.take(i);
}

}  // namespace

Result<void> run_downloading(EngineState& s) {
  s.downloaded = s.patch_bytes;
  auto direct = direct_files(s);
  resume_staged_copies(s, direct);
  // Each folder once, not once per file: a build of thousands of small
  // files has them in a few hundred folders.
  {
    std::unordered_set<std::filesystem::path::string_type> made;
    for (const auto& d : direct)
      if (auto folder = d->folder(); made.insert(folder.native()).second) TV_TRY(create_folders(folder));
  }
  Routes routes;
  for (const auto& d : direct)
    for (std::size_t i = 0; i < d->file()->chunks.size(); ++i)
      routes[d->file()->chunks[i].hash].places.push_back(Placement{d.get(), i});

  // A chunk that a staged copy already holds is copied from there to its
  // other places, and located there for the files assembled later.
  std::vector<std::uint8_t> copy;
  for (auto& [hash, to] : routes) {
    auto held = std::find_if(to.places.begin(), to.places.end(), [](const Placement& p) { return p.file->has(p.index); });
    if (held == to.places.end()) continue;
    const ManifestChunk& chunk = held->file->file()->chunks[held->index];
    s.chunk_map.emplace(chunk.hash, ChunkInFile{held->file->target(), held->file->offset(held->index), chunk.size});
    std::vector<Placement> lacking;
    for (const Placement& p : to.places)
      if (!p.file->has(p.index)) lacking.push_back(p);
    if (lacking.empty()) continue;
    copy.resize(static_cast<std::size_t>(chunk.size));
    TV_ASSIGN(auto from, platform::PositionedFile::open(held->file->target()));
    TV_ASSIGN(std::size_t got, from.read_at(held->file->offset(held->index), copy));
    if (got != copy.size()) return failf("chunk {} has the wrong size", chunk.hash);
    for (const Placement& p : lacking) TV_TRY(p.file->write(s, p.index, copy));
  }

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
  // A chunk that a file assembled later lists goes to the chunk store too.
  std::unordered_set<const ManifestFile*> written_here;
  for (const auto& d : direct) written_here.insert(d->file());
  for (const ManifestFile* file : s.changed) {
    if (s.patched.contains(file->path) || written_here.contains(file)) continue;
    for (const ManifestChunk& chunk : file->chunks)
      if (listed.contains(chunk.hash)) routes[chunk.hash].keep = true;
  }
  s.reused_bytes = wanted_bytes > to_fetch ? wanted_bytes - to_fetch : 0;
  s.pacer.emplace(s.hooks.clock.now());
  if (!list.empty()) {
    WriteBehind behind([staging = staging_dir(s.game_dir)] { platform::write_behind(staging); }, kWriteBehindEvery);
    s.write_behind = &behind;
    auto ran = Downloads(s, std::move(list), routes).run();
    s.write_behind = nullptr;
    TV_TRY(ran);
  }
  for (const auto& d : direct)
    if (auto ok = d->checked_out()) s.written.emplace(d->file()->path, *ok);
  return {};
}

Result<std::filesystem::path> download_chunk_now(EngineState& s, const std::string& hash, std::uint64_t size) {
  static const Routes kStoreOnly;
  TV_ASSIGN(auto path, Downloads(s, {}, kStoreOnly).download_one(Wanted{hash, size}));
  s.downloaded += size;
  s.reused_bytes -= std::min(s.reused_bytes, size);
  return path;
}

}  // namespace tv::engine
