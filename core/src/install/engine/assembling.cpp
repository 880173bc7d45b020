// Assembling: every changed file that no patch rebuilt is written into the
// staging folder from its chunks and proven against the manifest's digest,
// which is computed while writing. No live file is touched here.
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <system_error>

#include "install/engine/file_io.h"
#include "install/engine/state.h"
#include "platform/files.h"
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
  // Nothing when a source turns out not to hold the chunk: a range of
  // another length, a file that ends early, or bytes whose digest is not the
  // chunk's. Only the system's errors end the install.
  Result<std::optional<std::span<const std::uint8_t>>> read(const ChunkSource& source, const ManifestChunk& chunk) {
    if (const auto* stored = std::get_if<StoredChunk>(&source)) {
      // Reading one byte past the expected size is enough to tell a damaged
      // entry, however large it is.
      std::span<std::uint8_t> into = reserve(chunk.size + 1);
      TV_ASSIGN(auto in, InputFile::open(stored->path));
      TV_ASSIGN(std::size_t got, in.read(into));
      auto bytes = into.first(got);
      if (!stored->checked && (got != chunk.size || sha256_hex(bytes) != chunk.hash)) {
        // Left by an earlier run and damaged since: it goes, so that it
        // stands in the way of no later run either.
        std::error_code ignored;
        std::filesystem::remove(stored->path, ignored);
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
    if (got != into.size() || sha256_hex(into) != chunk.hash) return std::nullopt;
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

}  // namespace

Result<void> run_assembling(EngineState& s) {
  auto staging = staging_dir(s.game_dir);
  ChunkReader readers[2];
  for (const ManifestFile* file : s.changed) {
    if (s.patched.contains(file->path)) continue;
    TV_TRY(s.control_check());

    auto target = join_manifest_path(staging, file->path);
    TV_TRY(create_parent_dirs(target));
    TV_ASSIGN(auto out, OutputFile::create(target));
    BufferedWriter writer(std::move(out));
    Sha256 digest;

    auto read_now = [&](std::size_t i) -> Result<std::optional<std::span<const std::uint8_t>>> {
      const ManifestChunk& chunk = file->chunks[i];
      auto source = s.chunk_map.find(chunk.hash);
      if (source == s.chunk_map.end()) return failf("chunk {} is missing", chunk.hash);
      TV_TRY(check_chunk_size(chunk));
      return readers[i % 2].read(source->second, chunk);
    };
    auto to_prove = [&](std::size_t i) {
      auto source = s.chunk_map.find(file->chunks[i].hash);
      if (source == s.chunk_map.end()) return false;
      const auto* stored = std::get_if<StoredChunk>(&source->second);
      return !stored || !stored->checked;
    };
    std::future<Result<std::optional<std::span<const std::uint8_t>>>> next;
    Result<std::optional<std::span<const std::uint8_t>>> bytes = std::nullopt;
    if (!file->chunks.empty()) bytes = read_now(0);
    for (std::size_t i = 0; i < file->chunks.size(); ++i) {
      const ManifestChunk& chunk = file->chunks[i];
      if (!bytes) return fail(std::move(bytes).error());
      if (!*bytes) {
        // The local source does not hold the chunk after all: it is
        // downloaded now, as if no source had held it.
        TV_ASSIGN(auto path, download_chunk_now(s, chunk.hash, chunk.size));
        s.chunk_map.insert_or_assign(chunk.hash, StoredChunk{std::move(path), true});
        TV_ASSIGN(bytes, read_now(i));
      }
      if (!*bytes || (*bytes)->size() != chunk.size) return failf("chunk {} has the wrong size", chunk.hash);
      // A next chunk from a local source is read and proven on a thread of
      // its own while this one is hashed and written, so that hashing it a
      // second time runs beside the writing. Started only now, so that a
      // chunk listed twice in a row sees the copy just downloaded.
      bool more = i + 1 < file->chunks.size(), ahead = more && to_prove(i + 1);
      if (ahead) next = std::async(std::launch::async, read_now, i + 1);
      digest.update(**bytes);
      TV_TRY(writer.write(**bytes));
      if (more) bytes = ahead ? next.get() : read_now(i + 1);
    }
    TV_TRY(writer.flush());
    TV_TRY(writer.close());

    if (digest.finish_hex() != file->sha256) return failf("{} did not check out after assembly", file->path);
    TV_TRY(platform::mark_executable_if_program(target));
    s.assembled += file->size;
    s.report(InstallPhase::Assembling, s.assembled, 0, 0, s.downloaded);
  }
  return {};
}

}  // namespace tv::engine
