// Assembling: every changed file that no patch rebuilt is written into the
// staging folder from its chunks and proven against the manifest's digest,
// which is computed while writing. No live file is touched here.
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>
#include <system_error>
#include <unordered_set>

#include "install/engine/file_io.h"
#include "install/engine/state.h"
#include "install/engine/workers.h"
#include "platform/files.h"
#include "platform/system.h"
#include "util/sha256.h"

namespace tv::engine {

namespace {

constexpr std::size_t kWriteBuffer = 1 << 20;

class BufferedWriter {
 public:
  explicit BufferedWriter(OutputFile file) : file_(std::move(file)), buffer_(new std::uint8_t[kWriteBuffer]) {}

  Result<void> write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (used_ == 0 && bytes.size() >= kWriteBuffer) {
        // A full buffer's worth goes out as it is, without the copy.
        std::size_t n = bytes.size() - bytes.size() % kWriteBuffer;
        TV_TRY(file_.write(bytes.first(n)));
        bytes = bytes.subspan(n);
        continue;
      }
      std::size_t n = std::min(kWriteBuffer - used_, bytes.size());
      std::memcpy(buffer_.get() + used_, bytes.data(), n);
      used_ += n;
      bytes = bytes.subspan(n);
      if (used_ == kWriteBuffer) TV_TRY(flush());
    }
    return {};
  }

  Result<void> flush() {
    TV_TRY(file_.write(std::span<const std::uint8_t>(buffer_.get(), used_)));
    used_ = 0;
    return {};
  }

  Result<void> close() { return file_.close(); }

 private:
  OutputFile file_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
};

// One chunk's bytes, read into a buffer that is reused from chunk to chunk.
class ChunkReader {
 public:
  struct Rules {
    bool may_remove = true;  // a damaged entry of the chunk store is removed
    bool prove = true;       // the bytes are hashed and compared with the chunk's hash
  };

  // Nothing when a source turns out not to hold the chunk: a range of
  // another length, a file that ends early, or (when proving) bytes whose
  // digest is not the chunk's. Only the system's errors end the install.
  Result<std::optional<std::span<const std::uint8_t>>> read(const ChunkSource& source, const ManifestChunk& chunk,
                                                            Rules rules) {
    if (const auto* stored = std::get_if<StoredChunk>(&source)) {
      // Reading one byte past the expected size is enough to tell a damaged
      // entry, however large it is.
      std::span<std::uint8_t> into = reserve(chunk.size + 1);
      TV_ASSIGN(auto in, InputFile::open(stored->path));
      TV_ASSIGN(std::size_t got, in.read(into));
      auto bytes = into.first(got);
      if (!stored->checked && (got != chunk.size || (rules.prove && sha256_hex(bytes) != chunk.hash))) {
        // Left by an earlier run and damaged since: it goes, so that it
        // stands in the way of no later run either.
        if (rules.may_remove) (void)platform::remove_entry(stored->path);
        return std::nullopt;
      }
      return std::span<const std::uint8_t>(bytes);
    }
    const auto& in_file = std::get<ChunkInFile>(source);
    // A range of another length cannot hold this chunk. Reading it first
    // would allocate whatever length an edited install index claims.
    if (in_file.length != chunk.size) return std::nullopt;
    std::span<std::uint8_t> into = reserve(in_file.length);
    TV_ASSIGN(auto in, InputFile::open(in_file.path));
    if (!in.seek(in_file.offset)) return std::nullopt;  // an offset no file can have
    TV_ASSIGN(std::size_t got, in.read(into));
    if (got != into.size() || (rules.prove && sha256_hex(into) != chunk.hash)) return std::nullopt;
    return std::span<const std::uint8_t>(into);
  }

 private:
  std::span<std::uint8_t> reserve(std::uint64_t n) {
    if (capacity_ < n) {
      buffer_.reset(new std::uint8_t[n]);
      capacity_ = n;
    }
    return {buffer_.get(), static_cast<std::size_t>(n)};
  }

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint64_t capacity_ = 0;
};

// Files are assembled side by side on workers, each as far as it goes
// without changing anything that other files read: a worker never removes a
// chunk or downloads one. A file that a worker could not finish is assembled
// again on the install's own thread, in its turn, as it always was, so that
// fall-backs, errors and their order are those of one file after another.
struct Sharing {
  std::shared_mutex chunk_map;  // held shared by workers, exclusively to change the map
  std::mutex linked_mutex;
  std::unordered_set<std::string> linked;  // chunks that a staged file is a second name of
};

// A file of one chunk that this run downloaded is staged as a second name
// of the chunk store's file: the bytes are neither read nor written again,
// and removing the chunk store later frees no blocks. Each chunk is linked
// to one staged file only, so that no two game files ever share their bytes.
// Whatever writes into the staging folder makes its file anew rather than
// writing through such a name. False when the file must be written instead.
bool link_whole_chunk(const ManifestFile* file, const std::optional<ChunkSource>& source, Sharing& sharing,
                      const std::filesystem::path& target) {
  const auto* stored = source ? std::get_if<StoredChunk>(&*source) : nullptr;
  if (!stored || !stored->checked || file->chunks.front().hash != file->sha256) return false;
  {
    std::lock_guard lock(sharing.linked_mutex);
    if (!sharing.linked.insert(file->sha256).second) return false;
  }
  (void)platform::remove_entry(target);
  std::error_code ec;
  std::filesystem::create_hard_link(stored->path, target, ec);
  return !ec;
}

// True when the file was staged and checked out; false when a worker gave up
// on it (only then). Errors come only on the install's own thread.
// A worker proves no chunk of a file of several: the file's digest tells
// whether every chunk was right, and only when it was not does the install's
// thread assemble the file again, proving each chunk and downloading what a
// source did not hold. A file of one chunk has that chunk's digest: there
// the chunk is proven (or was, as it was downloaded) and the file is not
// hashed again.
// `read_ahead`: a chunk that needs proving is read and proven on a thread of
// its own while the one before it is hashed and written.
Result<bool> assemble_file(EngineState& s, const ManifestFile* file, ChunkReader (&readers)[2], Sharing& sharing,
                           bool worker, bool read_ahead) {
  auto target = join_manifest_path(staging_dir(s.game_dir), file->path);
  auto given_up = [&](Error e) -> Result<bool> {
    if (worker) return false;
    return fail(std::move(e));
  };
  const bool whole = file->chunks.size() == 1;
  const ChunkReader::Rules rules{.may_remove = !worker, .prove = !worker || whole};

  auto find = [&](std::size_t i) -> std::optional<ChunkSource> {
    std::shared_lock lock(sharing.chunk_map);
    auto found = s.chunk_map.find(file->chunks[i].hash);
    if (found == s.chunk_map.end()) return std::nullopt;
    return found->second;
  };
  auto staged = [&]() -> Result<bool> {
    if (auto marked = platform::mark_executable_if_program(target); !marked) return given_up(std::move(marked).error());
    return true;
  };

  if (auto made = create_parent_dirs(target); !made) return given_up(std::move(made).error());
  if (whole && link_whole_chunk(file, find(0), sharing, target)) return staged();
  auto out = OutputFile::create(target);
  if (!out) return given_up(std::move(out).error());
  BufferedWriter writer(std::move(*out));
  Sha256 digest;

  auto read_now = [&](std::size_t i) -> Result<std::optional<std::span<const std::uint8_t>>> {
    const ManifestChunk& chunk = file->chunks[i];
    auto source = find(i);
    if (!source) return failf("chunk {} is missing", chunk.hash);
    TV_TRY(check_chunk_size(chunk));
    // The second buffer only holds a chunk read ahead while the one before
    // it is still being written.
    return readers[read_ahead ? i % 2 : 0].read(*source, chunk, rules);
  };
  // Proving a local source hashes its bytes a second time; a chunk this run
  // downloaded and checked is read in line.
  auto to_prove = [&](std::size_t i) {
    if (!rules.prove) return false;
    auto source = find(i);
    if (!source) return false;
    const auto* stored = std::get_if<StoredChunk>(&*source);
    return !stored || !stored->checked;
  };
  std::future<Result<std::optional<std::span<const std::uint8_t>>>> next;
  Result<std::optional<std::span<const std::uint8_t>>> bytes = std::nullopt;
  if (!file->chunks.empty()) bytes = read_now(0);
  for (std::size_t i = 0; i < file->chunks.size(); ++i) {
    const ManifestChunk& chunk = file->chunks[i];
    if (!bytes) return given_up(std::move(bytes).error());
    if (!*bytes) {
      if (worker) return false;
      // The local source does not hold the chunk after all: it is
      // downloaded now, as if no source had held it.
      TV_ASSIGN(auto path, download_chunk_now(s, chunk.hash, chunk.size));
      {
        std::unique_lock lock(sharing.chunk_map);
        s.chunk_map.insert_or_assign(chunk.hash, StoredChunk{std::move(path), true});
      }
      TV_ASSIGN(bytes, read_now(i));
    }
    if (!*bytes || (*bytes)->size() != chunk.size) {
      if (worker) return false;
      return failf("chunk {} has the wrong size", chunk.hash);
    }
    // Started only now, so that a chunk listed twice in a row sees the
    // copy just downloaded.
    bool more = i + 1 < file->chunks.size(), ahead = read_ahead && more && to_prove(i + 1);
    if (ahead) next = std::async(std::launch::async, read_now, i + 1);
    if (!whole) digest.update(**bytes);
    auto written = writer.write(**bytes);
    if (!written) {
      if (ahead) next.wait();
      return given_up(std::move(written).error());
    }
    if (more) bytes = ahead ? next.get() : read_now(i + 1);
  }
  if (auto flushed = writer.flush(); !flushed) return given_up(std::move(flushed).error());
  if (auto closed = writer.close(); !closed) return given_up(std::move(closed).error());
  start_writeback(target);

  if ((whole ? file->chunks.front().hash : digest.finish_hex()) != file->sha256) {
    if (worker) return false;
    return failf("{} did not check out after assembly", file->path);
  }
  return staged();
}

}  // namespace

Result<void> run_assembling(EngineState& s) {
  // The files that downloading wrote are staged already; the rest are
  // written here, side by side.
  std::vector<const ManifestFile*> all, files;
  for (const ManifestFile* file : s.changed)
    if (!s.patched.contains(file->path)) {
      all.push_back(file);
      if (!s.written.contains(file->path)) files.push_back(file);
    }

  Sharing sharing;
  unsigned workers = platform::usable_cores();
  // A worker reads ahead only while that leaves a core for every thread.
  const bool read_ahead = 2 * files.size() <= workers;
  OrderedWork<bool> work(
      files.size(), workers, 2 * std::size_t{workers},
      [&](std::size_t i) {
        thread_local ChunkReader readers[2];
        auto done = assemble_file(s, files[i], readers, sharing, true, read_ahead);
        return done && *done;
      },
      [&](std::size_t i) { return files[i]->size; }, kWorkAheadBytes);

  ChunkReader readers[2];
  std::size_t next = 0;
  for (const ManifestFile* file : all) {
    TV_TRY(s.control_check());
    if (auto written = s.written.find(file->path); written != s.written.end()) {
      if (!written->second) return failf("{} did not check out after assembly", file->path);
    } else if (!work.take(next++)) {
      TV_TRY(assemble_file(s, file, readers, sharing, false, true));
    }
    s.assembled += file->size;
    s.report(InstallPhase::Assembling, s.assembled, 0, 0, s.downloaded);
  }
  return {};
}

}  // namespace tv::engine
