// Small game builds for the engine's tests: manifests cut with the build's own
// chunker, chunk objects and patches compressed with zstd, and a content
// server in memory that records what it is asked for.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <zstd.h>

#include "install/chunker.h"
#include "install/engine/engine.h"
#include "install/index.h"
#include "install/manifest.h"
#include "testing/test_support.h"
#include "util/codec.h"
#include "util/handle.h"
#include "util/sha256.h"

namespace tv::engine_testing {

using testing::random_bytes;

inline std::string compress(std::string_view plain, int level = 3) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// One frame of `next` compressed with `old` as its raw-content prefix.
inline std::string compress_patch(std::string_view old, std::string_view next) {
  CHandle<ZSTD_CCtx, ZSTD_freeCCtx> cctx(ZSTD_createCCtx());
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, 27);
  ZSTD_CCtx_refPrefix(cctx.get(), old.data(), old.size());
  std::string out(ZSTD_compressBound(next.size()), '\0');
  std::size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), next.data(), next.size());
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// The content server of the tests. Objects by key; every request recorded.
class FakeContent {
 public:
  // Consulted first for every request; an answer replaces the stored object.
  std::function<std::optional<Result<std::string>>(const std::string& key)> fault;

  void put(const std::string& key, std::string bytes) {
    std::lock_guard lock(mutex_);
    objects_[key] = std::move(bytes);
  }
  std::string object(const std::string& key) {
    std::lock_guard lock(mutex_);
    return objects_.at(key);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> sorted_requests() {
    auto r = requests();
    std::sort(r.begin(), r.end());
    return r;
  }
  void clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

  // Answers whatever it holds, within the bound it is asked with or not:
  // what the engine makes of a bad object is tested here, the bound itself
  // with the real fetcher. The bound of each request is recorded.
  FetchFn fetch() {
    return [this](const std::string& key, std::uint64_t max_bytes) -> Result<std::string> {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(key);
        bounds_[key] = max_bytes;
      }
      if (fault)
        if (auto answer = fault(key)) return *answer;
      std::lock_guard lock(mutex_);
      auto it = objects_.find(key);
      if (it == objects_.end()) return failf("download {} failed: HTTP 404 Not Found", key);
      return it->second;
    };
  }

  // The bound of the last request for `key`.
  std::optional<std::uint64_t> bound(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = bounds_.find(key);
    if (it == bounds_.end()) return std::nullopt;
    return it->second;
  }

  // The same answers written to the file. A failure leaves part of a body
  // behind, as a download cut short would.
  FetchToFileFn fetch_to_file() {
    return [whole = fetch_whole_to_file(fetch())](const std::string& key, std::uint64_t max_bytes,
                                                  const std::filesystem::path& file) {
      auto got = whole(key, max_bytes, file);
      if (!got) tv::testing::write_file(file, "part of a body");
      return got;
    };
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> objects_;
  std::vector<std::string> requests_;
  std::map<std::string, std::uint64_t> bounds_;
};

struct FileSpec {
  std::string path;
  std::string content;
  // Chunk lengths to use instead of the chunker's cuts.
  std::vector<std::size_t> cuts = {};
};

inline std::string chunk_key(const std::string& hash) { return "chunks/" + hash.substr(0, 2) + "/" + hash + ".zst"; }

inline std::vector<std::size_t> cdc_cuts(std::string_view content) {
  std::vector<std::size_t> cuts;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t n = fastcdc_cut(reinterpret_cast<const std::uint8_t*>(content.data()) + pos, content.size() - pos);
    cuts.push_back(n);
    pos += n;
  }
  return cuts;
}

// A manifest of the files, with every chunk object put on the server.
inline Manifest make_build(const std::string& build, const std::vector<FileSpec>& files, FakeContent& server) {
  Manifest m{.format = std::string(kManifestFormat), .v = kManifestVersion, .build = build, .commit = "c-" + build,
             .flavour = "test", .created = 1, .files = {}};
  for (const FileSpec& spec : files) {
    ManifestFile f{.path = spec.path, .size = spec.content.size(), .sha256 = sha256_hex(spec.content),
                   .chunks = {}, .patches = {}};
    std::size_t pos = 0;
    for (std::size_t n : spec.cuts.empty() ? cdc_cuts(spec.content) : spec.cuts) {
      std::string_view piece = std::string_view(spec.content).substr(pos, n);
      std::string hash = sha256_hex(piece);
      server.put(chunk_key(hash), compress(piece));
      f.chunks.push_back({hash, piece.size()});
      pos += n;
    }
    m.files.push_back(std::move(f));
  }
  return m;
}

// An index of a build whose files (all empty, of one digest) the manifest
// lists; nothing is written to disk.
inline InstallIndex installed_index(std::string build, std::vector<std::string> paths) {
  InstallIndex index;
  index.build = build;
  Manifest m{.format = std::string(kManifestFormat), .v = kManifestVersion, .build = build, .commit = "",
             .flavour = "", .created = 0, .files = {}};
  for (std::string& p : paths) {
    index.files[p] = IndexedFile{0, 0, std::string(64, 'a')};
    m.files.push_back(ManifestFile{std::move(p), 0, std::string(64, 'a'), {}, {}});
  }
  index.manifest = m;
  return index;
}

inline ManifestFile& file_of(Manifest& m, std::string_view path) {
  for (auto& f : m.files)
    if (f.path == path) return f;
  throw std::runtime_error("no such file in the manifest");
}

// A patch of `path` from build `from`, put on the server under `key`.
inline Patch add_patch(Manifest& m, std::string_view path, const std::string& from, std::string_view old_content,
                       std::string_view new_content, const std::string& key, FakeContent& server) {
  std::string bytes = compress_patch(old_content, new_content);
  Patch p{.from = from, .key = key, .size = bytes.size(), .sha256 = sha256_hex(bytes)};
  server.put(key, std::move(bytes));
  file_of(m, path).patches.push_back(p);
  return p;
}

inline std::uint64_t missing_bytes_of(const Manifest& next, const Manifest& installed, std::string_view path) {
  std::set<std::string> have;
  for (auto& f : installed.files)
    for (auto& c : f.chunks) have.insert(c.hash);
  std::uint64_t n = 0;
  for (auto& f : next.files)
    if (f.path == path)
      for (auto& c : f.chunks)
        if (!have.contains(c.hash)) n += c.size;
  return n;
}

// Every game file below `dir`, outside the launcher folder, by manifest path.
inline std::map<std::string, std::string> read_tree(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == kLauncherDirName) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file())
      out[std::filesystem::relative(it->path(), dir).generic_string()] = tv::testing::read_file(it->path());
  }
  return out;
}

inline std::map<std::string, std::string> tree_of(const std::vector<FileSpec>& files) {
  std::map<std::string, std::string> out;
  for (auto& f : files) out[f.path] = f.content;
  return out;
}

inline void write_tree(const std::filesystem::path& dir, const std::vector<FileSpec>& files) {
  for (auto& f : files) {
    auto p = join_manifest_path(dir, f.path);
    std::filesystem::create_directories(p.parent_path());
    tv::testing::write_file(p, f.content);
  }
}

// What the chunk store holds besides chunks (named by their 64-character
// hash): a patch or a chunk left half downloaded.
inline std::vector<std::string> chunk_store_leftovers(const std::filesystem::path& game_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(chunks_dir(game_dir), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().size() != 64) out.push_back(it->path().filename().string());
  return out;
}

struct InstallRun {
  std::vector<InstallProgress> reports;
  Result<InstallSummary> result = fail("not run");

  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (auto& r : reports) out.emplace_back(phase_name(r.phase));
    return out;
  }
  // The phases with consecutive repeats folded.
  std::vector<std::string> phase_runs() const {
    std::vector<std::string> out;
    for (auto& r : reports)
      if (out.empty() || out.back() != phase_name(r.phase)) out.emplace_back(phase_name(r.phase));
    return out;
  }
  std::size_t count(std::string_view phase) const {
    return std::count_if(reports.begin(), reports.end(), [&](auto& r) { return phase_name(r.phase) == phase; });
  }
};

struct RunOptions {
  bool verify = false;
  std::shared_ptr<InstallControl> control = std::make_shared<InstallControl>();
  InstallHooks hooks = {};
  // Sees every report as it is made, with the control block.
  std::function<void(const InstallProgress&, InstallControl&)> on_report;
};

inline InstallRun run_install(const std::filesystem::path& dir, const Manifest& m, FakeContent& server,
                       RunOptions opts = {}) {
  InstallRun run;
  auto control = opts.control;
  run.result = install_build(
      dir, m, opts.verify, control,
      [&](const InstallProgress& p) {
        run.reports.push_back(p);
        if (opts.on_report) opts.on_report(p, *control);
      },
      server.fetch(), server.fetch_to_file(), opts.hooks);
  return run;
}

}  // namespace tv::engine_testing
