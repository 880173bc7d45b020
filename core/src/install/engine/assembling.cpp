// Assembling: every changed file that no patch rebuilt is written into the
// staging folder from its chunks and proven against the manifest's digest,
// which is computed while writing. No live file is touched here.
#include <cstring>
#include <memory>

#include "install/engine/file_io.h"
#include "install/engine/state.h"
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
  Result<std::span<const std::uint8_t>> read(const ChunkSource& source, std::uint64_t size) {
    if (const auto* stored = std::get_if<StoredChunk>(&source)) {
      // Reading one byte past the expected size is enough to tell a damaged
      // entry, however large it is.
      std::span<std::uint8_t> into = reserve(size + 1);
      TV_ASSIGN(auto in, InputFile::open(stored->path));
      TV_ASSIGN(std::size_t got, in.read(into));
      return std::span<const std::uint8_t>(into.first(got));
    }
    const auto& in_file = std::get<ChunkInFile>(source);
    std::span<std::uint8_t> into = reserve(in_file.length);
    TV_ASSIGN(auto in, InputFile::open(in_file.path));
    TV_TRY(in.seek(in_file.offset));
    TV_TRY(in.read_exact(into));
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
  ChunkReader reader;
  for (const ManifestFile* file : s.changed) {
    if (s.patched.contains(file->path)) continue;
    TV_TRY(s.control_check());

    auto target = join_manifest_path(staging, file->path);
    TV_TRY(create_parent_dirs(target));
    TV_ASSIGN(auto out, OutputFile::create(target));
    BufferedWriter writer(std::move(out));
    Sha256 digest;

    for (const ManifestChunk& chunk : file->chunks) {
      auto source = s.chunk_map.find(chunk.hash);
      if (source == s.chunk_map.end()) return failf("chunk {} is missing", chunk.hash);
      TV_TRY(check_chunk_size(chunk));
      // A range of another length cannot hold this chunk. Reading it first
      // would allocate whatever length an edited install index claims.
      if (const auto* range = std::get_if<ChunkInFile>(&source->second); range && range->length != chunk.size)
        return failf("chunk {} has the wrong size", chunk.hash);
      TV_ASSIGN(auto bytes, reader.read(source->second, chunk.size));
      if (bytes.size() != chunk.size) return failf("chunk {} has the wrong size", chunk.hash);
      digest.update(bytes);
      TV_TRY(writer.write(bytes));
    }
    TV_TRY(writer.flush());
    TV_TRY(writer.close());

    if (digest.finish_hex() != file->sha256) return failf("{} did not check out after assembly", file->path);
    s.assembled += file->size;
    s.report(kPhaseAssembling, s.assembled, 0, 0, s.downloaded);
  }
  return {};
}

}  // namespace tv::engine
