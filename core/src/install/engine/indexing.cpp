// Indexing: for every chunk that the changed files need, a place on this
// machine where its bytes can already be read. Sources in order of
// precedence: the chunk store left by an unfinished run, the intact files of
// the installed build (located through its manifest, never read), and the
// present copies of the changed files, cut with the build's own chunking.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "install/chunker.h"
#include "install/engine/file_io.h"
#include "install/engine/state.h"
#include "platform/files.h"
#include "platform/system.h"
#include "util/sha256.h"
#include "util/text.h"

namespace tv::engine {

namespace {

constexpr std::size_t kChunkNameLength = 64;

Result<void> add_chunk_store(EngineState& s) {
  auto dir = chunks_dir(s.game_dir);
  TV_TRY(platform::create_folders(dir));
  TV_ASSIGN(std::vector<platform::FolderEntry> entries, platform::list_folder(dir));
  for (platform::FolderEntry& e : entries) {
    // Only the name counts here; a damaged entry is caught when assembly
    // measures and hashes what it reads.
    std::string name = e.path.filename().string();
    if (name.size() != kChunkNameLength || !is_valid_utf8(name)) continue;
    s.chunk_map.try_emplace(std::move(name), StoredChunk{std::move(e.path)});
  }
  return {};
}

void add_intact_installed_files(EngineState& s, const std::unordered_set<std::string_view>& wanted,
                                std::unordered_set<std::string_view>& intact) {
  // Once every wanted chunk has a place, no other file is looked at: a
  // verify that finds nothing changed, or an update of a few files of a
  // build of thousands, need not stat the whole installed build.
  std::size_t unlocated = 0;
  for (std::string_view hash : wanted)
    if (!s.chunk_map.contains(std::string(hash))) ++unlocated;
  const Manifest& installed = *s.index.manifest;
  for (const ManifestFile& file : installed.files) {
    if (unlocated == 0) return;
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
      if (wanted.contains(chunk.hash) && !s.chunk_map.contains(chunk.hash)) {
        s.chunk_map.emplace(chunk.hash, ChunkInFile{path, offset, chunk.size});
        --unlocated;
      }
      offset += chunk.size;
    }
  }
}

// Hashes the cuts of one file side by side while the install's thread goes
// on cutting it: the cut search is fast and must run from the file's start,
// the hashing is most of the work. Each cut is read again by the thread that
// hashes it (from the page cache, as it was just read), so no cut's bytes are
// held for long. The install's thread hashes too once it has cut the file.
class CutHasher {
 public:
  explicit CutHasher(unsigned helpers) {
    for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { help(); });
  }
  ~CutHasher() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
  }
  CutHasher(const CutHasher&) = delete;
  CutHasher& operator=(const CutHasher&) = delete;

  struct Cut {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::optional<std::string> hash;  // none when reading it again failed
  };

  void begin(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    path_ = path;
    cuts_.clear();
    next_ = 0;
    pending_ = 0;
  }
  void add(std::uint64_t offset, std::uint64_t length) {
    {
      std::lock_guard lock(mutex_);
      cuts_.push_back(Cut{offset, length, std::nullopt});
      ++pending_;
    }
    work_.notify_one();
  }
  // Every cut added since begin(), hashed, in file order.
  std::vector<Cut> finish() {
    if (!own_) own_.reset(new std::uint8_t[kChunkMax]);
    while (hash_next(own_.get())) {
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    return std::move(cuts_);
  }

 private:
  void help() {
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kChunkMax]);
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return stop_ || next_ < cuts_.size(); });
        if (stop_) return;
      }
      hash_next(buffer.get());
    }
  }

  // Takes the next cut not yet taken and hashes it, read into `buffer` (of
  // kChunkMax bytes); false when there is none.
  bool hash_next(std::uint8_t* buffer) {
    std::filesystem::path path;
    std::size_t i;
    Cut cut;
    {
      std::lock_guard lock(mutex_);
      if (next_ >= cuts_.size()) return false;
      i = next_++;
      cut = cuts_[i];
      path = path_;
    }
    std::span<std::uint8_t> into(buffer, static_cast<std::size_t>(cut.length));
    std::optional<std::string> hash;
    if (auto in = InputFile::open(path); in && in->seek(cut.offset))
      if (auto got = in->read(into); got && *got == into.size()) hash = sha256_hex(into);
    {
      std::lock_guard lock(mutex_);
      cuts_[i].hash = std::move(hash);
      if (--pending_ == 0) done_.notify_all();
    }
    return true;
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::filesystem::path path_;
  std::vector<Cut> cuts_;
  std::size_t next_ = 0;
  std::size_t pending_ = 0;
  bool stop_ = false;
  std::unique_ptr<std::uint8_t[]> own_;  // the install's thread's buffer
  std::vector<std::thread> threads_;
};

Result<void> add_present_copies(EngineState& s, const std::unordered_set<std::string_view>& wanted,
                                const std::unordered_set<std::string_view>& intact) {
  std::optional<CutHasher> hasher;
  // Whether each folder of the changed files is there: a first install into
  // an empty game folder looks at a few hundred folders, not at each of
  // tens of thousands of files.
  std::unordered_map<std::string_view, bool> folders;
  auto folder_is_there = [&](std::string_view p) {
    auto slash = p.rfind('/');
    if (slash == std::string_view::npos) return true;
    auto [at, fresh] = folders.try_emplace(p.substr(0, slash), false);
    if (fresh) {
      auto meta = platform::file_metadata(join_manifest_path(s.game_dir, at->first));
      at->second = meta && meta->is_directory();
    }
    return at->second;
  };
  for (const ManifestFile* file : s.changed) {
    // An intact installed file is cut into exactly the chunks its installed
    // entry lists, and those are located already: cutting it again would
    // find nothing, at the cost of hashing the whole file.
    if (intact.contains(file->path)) continue;
    if (file->chunks.empty() || !folder_is_there(file->path)) continue;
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

    if (!hasher) hasher.emplace(platform::usable_cores() - 1);
    hasher->begin(path);
    auto cut = cut_file(path, [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
      // Cuts are never longer than kChunkMax, the hashing threads' buffer.
      hasher->add(offset, bytes.size());
    });
    auto cuts = hasher->finish();
    TV_TRY(cut);
    for (CutHasher::Cut& c : cuts) {
      if (c.hash && wanted.contains(*c.hash) && !s.chunk_map.contains(*c.hash))
        s.chunk_map.emplace(std::move(*c.hash), ChunkInFile{path, c.offset, c.length});
    }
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
