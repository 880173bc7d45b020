/*
 * Turns a source folder into a signed build inside a content store. make_build checks the ids,
 * loads the signing key, the sorted file list and any earlier manifests, then starts worker
 * threads that take file indexes from an atomic counter and call process_file. process_file cuts
 * each file into chunks through a callback that stores every new chunk once, then writes a zstd
 * patch for each earlier build whose copy of the same path differs. Workers share the claimed-hash
 * set and the first error through Shared under its mutex, and each writes only its own slot of the
 * results vector. After all workers are joined the manifest is signed into an envelope and
 * written, followed by the summary.
 */
#include "make_build.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "common.h"
#include "install/chunker.h"
#include "signing.h"
#include "util/record.h"
#include "util/sha256.h"
#include "zstd_objects.h"

namespace tv::devserver {
namespace fs = std::filesystem;

// Example: a hash starting "ab" gives "chunks/ab/ab…zst", the same form the server's
// is_servable_key accepts and list-objects prints.
std::string chunk_key(const std::string& hash) { return "chunks/" + hash.substr(0, 2) + "/" + hash + ".zst"; }

namespace {

// Maps each BuildResult member to the JSON name printed on stdout and saved as builds/{id}.json;
// the help text lists the same names.
constexpr auto kBuildResultFields = json::fields<BuildResult>(
    "BuildResult",
    json::required("build", &BuildResult::build, json::text),
    json::required("manifest", &BuildResult::manifest_key, json::text),
    json::required("manifestSha256", &BuildResult::manifest_sha256, json::text),
    json::required("totalBytes", &BuildResult::total_bytes, json::u64),
    json::required("files", &BuildResult::files, json::u64),
    json::required("chunks", &BuildResult::chunks, json::u64),
    json::required("newChunks", &BuildResult::new_chunks, json::u64),
    json::required("newChunkBytes", &BuildResult::new_chunk_bytes, json::u64),
    json::required("patches", &BuildResult::patches, json::u64),
    json::required("seconds", &BuildResult::seconds, json::f64));

}  // namespace

json::Value to_json(const BuildResult& r) { return json::write_record(kBuildResultFields, r); }

// Reads the envelope file, base64url-decodes its payload and parses the manifest inside; each
// step's error names the file path.
Result<Manifest> load_stored_manifest(const fs::path& store, const std::string& build) {
  const fs::path path = store / "manifests" / (build + ".json");
  TV_ASSIGN(std::string text, read_whole_file(path));
  TV_ASSIGN(Envelope env, with_context(parse_envelope(text), "envelope " + path.string()));
  std::string_view payload = env.payload;
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  // Trailing '=' padding is removed first, so a payload decodes the same whether or not it was
  // written padded.
  TV_ASSIGN(Bytes raw, with_context(base64url_decode(payload), "payload of " + path.string()));
  return with_context(parse_manifest(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())),
                      "manifest " + path.string());
}

namespace {

struct SourceFile {
  fs::path path;         // on disk
  std::string rel;       // manifest path
};

// Only regular files are kept, and any path that is_safe_manifest_path refuses stops the whole
// build instead of being skipped. rel uses forward slashes from generic_string, and the list is
// sorted by rel so the manifest order does not depend on the order the folder is walked in.
Result<std::vector<SourceFile>> list_sources(const fs::path& root) {
  std::vector<SourceFile> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return failf("source folder {} is not a folder", root.string());
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return fail(Error::from_error_code(ec).context("list {}", root.string()));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(Error::from_error_code(ec).context("list {}", root.string()));
    if (!it->is_regular_file(ec)) continue;
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (!is_safe_manifest_path(rel)) return failf("file name not allowed in a build: {}", rel);
    out.push_back({it->path(), rel});
  }
  std::sort(out.begin(), out.end(), [](const SourceFile& a, const SourceFile& b) { return a.rel < b.rel; });
  return out;
}

// What the workers share.
struct Shared {
  const BuildOptions& options;
  // The pointers point into make_build's earlier_manifests map, which outlives every worker.
  std::map<std::string, std::map<std::string, const ManifestFile*>> earlier;  // build -> path -> file
  std::mutex mutex;
  // The first worker to insert a hash writes that chunk; every other file that contains it only
  // references it.
  std::unordered_set<std::string> claimed;  // chunk hashes stored or being stored by this run
  std::atomic<std::size_t> new_chunks{0};
  std::atomic<std::uint64_t> new_chunk_bytes{0};
  // Read by workers between files and by the chunk callback between chunks, so one failure stops
  // the others early.
  std::atomic<bool> failed{false};
  std::optional<Error> first_error;  // under `mutex`

  // Only the first error is kept; any later one is dropped.
  void record(Error e) {
    std::lock_guard lock(mutex);
    if (!first_error) first_error = std::move(e);
    failed = true;
  }
};

// A worker's buffers for patching. Files of many megabytes come one after
// another; fresh memory for each costs more than the compressing.
struct Scratch {
  // now holds the current file's bytes, before the rebuilt earlier copy, check the result of
  // applying the patch, and object the compressed chunk being read.
  std::string now;
  Bytes before;
  Bytes check;
  std::string object;
};

// Rebuilds a file of an earlier build from the chunk objects in the store.
Result<void> rebuild_from_store(const fs::path& store, const ManifestFile& file, Scratch& scratch) {
  // clear keeps the capacity, so a later file of similar size reuses the same memory.
  scratch.before.clear();
  scratch.before.reserve(file.size);
  for (const ManifestChunk& c : file.chunks) {
    TV_TRY(read_whole_file_into(store / chunk_key(c.hash), scratch.object));
    TV_ASSIGN(Bytes bytes, with_context(decompress_chunk(as_bytes(scratch.object)), "chunk " + c.hash));
    // Each chunk is checked by size and digest, so a damaged store fails the build instead of
    // yielding a wrong patch base.
    if (bytes.size() != c.size || sha256_hex(bytes) != c.hash) return failf("stored chunk {} is damaged", c.hash);
    scratch.before.insert(scratch.before.end(), bytes.begin(), bytes.end());
  }
  return {};
}

// file.size and the whole-file digest are summed inside the chunk callback, so both describe
// exactly the bytes that were chunked.
Result<ManifestFile> process_file(Shared& shared, Compressor& zstd, Scratch& scratch, const SourceFile& src) {
  const BuildOptions& o = shared.options;
  ManifestFile file;
  file.path = src.rel;
  Sha256 whole;
  // Errors of storing a chunk are told apart from read errors of the file.
  std::optional<Error> store_error;
  // Returning "stopped" when another worker has failed ends this file's work early.
  auto store = [&](std::uint64_t, std::span<const std::uint8_t> bytes) -> Result<void> {
    if (shared.failed) return fail("stopped");
    whole.update(bytes);
    ManifestChunk chunk{sha256_hex(bytes), bytes.size()};
    file.size += bytes.size();
    bool mine = false;
    {
      std::lock_guard lock(shared.mutex);
      mine = shared.claimed.insert(chunk.hash).second;
    }
    const fs::path target = o.store / chunk_key(chunk.hash);
    std::error_code ec;
    // A chunk is written only when this worker claimed it and it is not already in the store from
    // an earlier run, so new_chunks counts only objects this run wrote.
    if (mine && !fs::exists(target, ec)) {
      auto object = zstd.compress_chunk(bytes, o.chunk_level);
      Result<void> written = object ? write_file_replacing(target, *object) : fail(object.error());
      if (!written) {
        // A storing failure is kept apart so it is reported as it is, not wrapped as a read error
        // of the source file.
        store_error = written.error();
        return written;
      }
      shared.new_chunks++;
      shared.new_chunk_bytes += object->size();
    }
    file.chunks.push_back(std::move(chunk));
    return {};
  };
  auto cut = cut_file(src.path, ChunkSink(store));
  if (store_error) return fail(std::move(*store_error));
  if (!cut) return fail(std::move(cut.error()).context("read {}", src.path.string()));
  file.sha256 = whole.finish_hex();

  // A patch for every earlier build whose copy of this file differs; kept
  // only when it is smaller than the file itself.
  bool have_now = false;
  for (const std::string& from : o.from) {
    auto by_path = shared.earlier.find(from);
    if (by_path == shared.earlier.end()) continue;
    auto old = by_path->second.find(file.path);
    // Skipped when the earlier build lacks this path, holds identical content, or the file is
    // empty, since no patch can be smaller than zero bytes.
    if (old == by_path->second.end() || old->second->sha256 == file.sha256 || file.size == 0) continue;
    // The current file is read once, and only when a patch is actually tried; the same bytes serve
    // every --from build.
    if (!have_now) {
      TV_TRY(read_whole_file_into(src.path, scratch.now));
      have_now = true;
    }
    TV_TRY(with_context(rebuild_from_store(o.store, *old->second, scratch), "rebuild " + from + " " + file.path));
    const Bytes& before = scratch.before;
    const auto now = as_bytes(scratch.now);
    // Catches a file edited between chunking and this read, which would make the patch describe
    // other content than the manifest.
    if (sha256_hex(now) != file.sha256) return failf("{} changed while the build was made", src.path.string());
    TV_ASSIGN(std::string patch, zstd.compress_patch(before, now, o.patch_level));
    // Example: a 1000-byte file with a 1000-byte patch keeps no patch for that earlier build.
    if (patch.size() >= file.size) continue;
    // Prove the patch before publishing it.
    TV_TRY(with_context(apply_patch_into(before, as_bytes(patch), scratch.check), "check patch for " + file.path));
    if (sha256_hex(scratch.check) != file.sha256) return failf("patch for {} from {} does not rebuild the file", file.path, from);
    Patch p;
    p.from = from;
    p.sha256 = sha256_hex(patch);
    p.size = patch.size();
    // The key holds both build ids and the patch's own digest, matching the layout in
    // make_build.h.
    p.key = "patches/" + from + "/" + o.build + "/" + p.sha256 + ".zst";
    TV_TRY(write_file_replacing(o.store / p.key, patch));
    file.patches.push_back(std::move(p));
  }
  return file;
}

}  // namespace

Result<BuildResult> make_build(const BuildOptions& o) {
  const auto started = std::chrono::steady_clock::now();
  // Every id is checked before the key is loaded or the folder listed, so a bad argument fails at
  // once.
  if (!is_valid_build_id(o.build)) return failf("build id not allowed: {}", o.build);
  for (const std::string& f : o.from) {
    if (!is_valid_build_id(f)) return failf("build id not allowed: {}", f);
    if (f == o.build) return failf("a build cannot be patched against itself: {}", f);
  }
  TV_ASSIGN(Signer signer, Signer::load_pem(o.key));
  TV_ASSIGN(std::vector<SourceFile> sources, list_sources(o.src));

  Shared shared{o};
  std::map<std::string, Manifest> earlier_manifests;
  for (const std::string& f : o.from) {
    TV_ASSIGN(Manifest m, with_context(load_stored_manifest(o.store, f), "earlier build " + f));
    earlier_manifests.emplace(f, std::move(m));
  }
  // The pointers are taken from map nodes, which stay in place while the map lives.
  for (const auto& [id, m] : earlier_manifests) {
    for (const ManifestFile& file : m.files) shared.earlier[id][file.path] = &file;
  }

  std::vector<ManifestFile> results(sources.size());
  std::atomic<std::size_t> next{0};
  // hardware_concurrency may report 0, hence the floor of one thread.
  const unsigned jobs = std::max(1u, o.jobs ? o.jobs : std::thread::hardware_concurrency());
  {
    // The jthreads join when this block ends, so results and shared are final after the closing
    // brace.
    std::vector<std::jthread> workers;
    // No more workers than files, but at least one: 8 jobs and 3 files start 3 workers; no files
    // start 1 that ends at once.
    for (unsigned w = 0; w < std::min<std::size_t>(jobs, std::max<std::size_t>(sources.size(), 1)); ++w) {
      workers.emplace_back([&] {
        Compressor zstd;
        Scratch scratch;
        // next++ hands each file index to exactly one worker.
        for (std::size_t i; (i = next++) < sources.size();) {
          if (shared.failed) return;
          auto r = process_file(shared, zstd, scratch, sources[i]);
          if (!r) return shared.record(std::move(r.error()));
          results[i] = std::move(*r);
        }
      });
    }
  }

  Manifest manifest;
  manifest.format = std::string(kManifestFormat);
  manifest.v = kManifestVersion;
  manifest.build = o.build;
  manifest.commit = o.commit;
  manifest.flavour = o.flavour;
  manifest.created = o.created ? *o.created : unix_millis() / 1000;
  BuildResult result;
  // Checked only after the join; slots of files left unprocessed are empty and must not reach the
  // manifest.
  if (shared.first_error) return fail(std::move(*shared.first_error));
  for (ManifestFile& f : results) {
    result.total_bytes += f.size;
    result.chunks += f.chunks.size();
    result.patches += f.patches.size();
    manifest.files.push_back(std::move(f));
  }

  Envelope env;
  env.format = std::string(kEnvelopeFormat);
  env.kid = o.kid;
  env.payload = base64url_encode(as_bytes(write_manifest(manifest)));
  // The signature covers the base64url payload text, not the raw manifest bytes.
  env.sig = base64url_encode(signer.sign(as_bytes(env.payload)));
  const std::string envelope_text = json::write_compact(tv::to_json(env));

  result.build = o.build;
  result.manifest_key = "manifests/" + o.build + ".json";
  // The digest is of the exact envelope text written below, which is what the server's channel
  // reply hashes from the stored file.
  result.manifest_sha256 = sha256_hex(envelope_text);
  result.files = manifest.files.size();
  result.new_chunks = shared.new_chunks;
  result.new_chunk_bytes = shared.new_chunk_bytes;
  // The manifest is written only after every chunk and patch it names is in the store; the summary
  // comes last, with the time measured after that write.
  TV_TRY(write_file_replacing(o.store / result.manifest_key, envelope_text));
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  TV_TRY(write_file_replacing(o.store / "builds" / (o.build + ".json"), json::write_indented(to_json(result))));
  return result;
}

}  // namespace tv::devserver
