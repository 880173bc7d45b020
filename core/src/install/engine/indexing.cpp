// Indexing: for every chunk that the changed files need, a place on this
// machine where its bytes can already be read. Sources in order of
// precedence: the chunk store left by an unfinished run, the intact files of
// the installed build (located through its manifest, never read), and the
// present copies of the changed files, cut with the build's own chunking.
#include <system_error>

#include "install/chunker.h"
#include "install/engine/state.h"
#include "platform/files.h"
#include "util/sha256.h"
#include "util/text.h"

namespace tv::engine {

namespace {

constexpr std::size_t kChunkNameLength = 64;

Result<void> add_chunk_store(EngineState& s) {
  auto dir = chunks_dir(s.game_dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::from_error_code(ec));

  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return fail(Error::from_error_code(ec));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::from_error_code(ec));
    // Only the name counts here; a damaged entry is caught when assembly
    // measures and hashes what it reads.
    std::string name = it->path().filename().string();
    if (name.size() != kChunkNameLength || !is_valid_utf8(name)) continue;
    s.chunk_map.try_emplace(std::move(name), StoredChunk{it->path()});
  }
  if (ec) return fail(Error::from_error_code(ec));
  return {};
}

void add_intact_installed_files(EngineState& s, const std::unordered_set<std::string_view>& wanted,
                                std::unordered_set<std::string_view>& intact) {
  const Manifest& installed = *s.index.manifest;
  for (const ManifestFile& file : installed.files) {
    auto path = join_manifest_path(s.game_dir, file.path);
    auto meta = platform::file_metadata(path);
    if (!meta) continue;
    auto entry = s.index.files.find(file.path);
    if (entry == s.index.files.end() || entry->second.size != meta->size || entry->second.mtime != meta->mtime ||
        entry->second.sha256 != file.sha256)
      continue;
    intact.insert(file.path);
    std::uint64_t offset = 0;
    for (const ManifestChunk& chunk : file.chunks) {
      if (wanted.contains(chunk.hash) && !s.chunk_map.contains(chunk.hash))
        s.chunk_map.emplace(chunk.hash, ChunkInFile{path, offset, chunk.size});
      offset += chunk.size;
    }
  }
}

Result<void> add_present_copies(EngineState& s, const std::unordered_set<std::string_view>& wanted,
                                const std::unordered_set<std::string_view>& intact) {
  for (const ManifestFile* file : s.changed) {
    // An intact installed file is cut into exactly the chunks its installed
    // entry lists, and those are located already: cutting it again would
    // find nothing, at the cost of hashing the whole file.
    if (intact.contains(file->path)) continue;
    auto path = join_manifest_path(s.game_dir, file->path);
    auto meta = platform::file_metadata(path);
    if (!meta || !meta->is_file() || file->chunks.empty()) continue;
    bool all_located = true;
    for (const ManifestChunk& chunk : file->chunks)
      if (!s.chunk_map.contains(chunk.hash)) {
        all_located = false;
        break;
      }
    if (all_located) continue;

    TV_TRY(cut_file(path, [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
      std::string hash = sha256_hex(bytes);
      if (wanted.contains(hash) && !s.chunk_map.contains(hash))
        s.chunk_map.emplace(std::move(hash), ChunkInFile{path, offset, bytes.size()});
    }));
  }
  return {};
}

}  // namespace

Result<void> run_indexing(EngineState& s) {
  s.report(InstallPhase::Indexing, 0, 0, 0, 0);

  TV_TRY(add_chunk_store(s));

  std::unordered_set<std::string_view> wanted;
  for (const ManifestFile* file : s.changed)
    for (const ManifestChunk& chunk : file->chunks) wanted.insert(chunk.hash);

  std::unordered_set<std::string_view> intact;
  if (s.index.manifest) add_intact_installed_files(s, wanted, intact);
  TV_TRY(add_present_copies(s, wanted, intact));

  s.installed_build = s.index.build;
  return {};
}

}  // namespace tv::engine
