/*
 * Lays out the launcher's folder inside a game directory and takes its lock. It also joins
 * manifest paths onto a base, converts the install index to and from JSON, and loads and saves
 * "install.json" and "previous.json". The field tables below drive four codecs: one reads the JSON
 * tree, one writes it, one reads compact text directly and one writes it. Keeping all four on one
 * table keeps their results the same. An IndexReading pairs a loaded index with its file's
 * metadata, so a caller can later check whether the file on disk has been replaced.
 */
#include "install/index.h"

#include "config/fs.h"
#include "platform/files.h"
#include "platform/system.h"
#include "util/record.h"

namespace fs = std::filesystem;

namespace tv {

// Each path below is built from launcher_dir by plain path joins, with no filesystem access.
fs::path launcher_dir(const fs::path& game_dir) { return game_dir / kLauncherDirName; }
fs::path index_path(const fs::path& game_dir) { return launcher_dir(game_dir) / kIndexFileName; }
fs::path staging_dir(const fs::path& game_dir) { return launcher_dir(game_dir) / "staging"; }
fs::path previous_dir(const fs::path& game_dir) { return launcher_dir(game_dir) / "previous"; }
fs::path lock_path(const fs::path& game_dir) { return launcher_dir(game_dir) / kLockFileName; }
fs::path previous_index_path(const fs::path& game_dir) { return launcher_dir(game_dir) / kPreviousIndexFileName; }

// The folder is created first so that a read-only game folder fails with its own path in the
// message. Only then is the lock attempted.
Result<platform::FileLock> lock_game_dir(const fs::path& game_dir) {
  // The first write into the game folder: a read-only one fails here, and
  // the player needs to know which folder it is.
  if (auto made = platform::create_folders(launcher_dir(game_dir)); !made)
    return fail(std::move(made.error()).context("create {}", launcher_dir(game_dir).string()).with_cause_shown());
  // An error from try_acquire itself is returned as it is. An empty optional means another process
  // holds the lock, and that case is reported without waiting.
  TV_ASSIGN(std::optional<platform::FileLock> lock, platform::FileLock::try_acquire(lock_path(game_dir)));
  if (!lock)
    return failf("another launcher is working on the game in {}: wait for it to finish, then try again",
                 game_dir.string());
  return std::move(*lock);
}

// Each pass takes the text before the next '/' (or all that remains, when substr gets npos),
// converts it from UTF-8 and appends it. For example, "Binaries/Win64/x.dll" on "/g" appends
// "Binaries", then "Win64", then "x.dll", and stops when no '/' is left.
fs::path join_manifest_path(const fs::path& base, std::string_view manifest_path) {
  fs::path out = base;
  // `/` with an empty piece adds a separator unless the path already ends in
  // one, so "a//b" joins like "a/b" and "" gives the base and a separator.
  for (;;) {
    std::size_t slash = manifest_path.find('/');
    out /= platform::path_from_utf8(manifest_path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    manifest_path.remove_prefix(slash + 1);
  }
  return out;
}

namespace {

// All three fields are required. mtime uses the 128-bit integer kind, so values outside the 64-bit
// range round-trip.
constexpr auto kIndexedFileFields = json::fields<IndexedFile>(
    "IndexedFile",
    json::required("size", &IndexedFile::size, json::u64),
    json::required("mtime", &IndexedFile::mtime, json::i128),
    json::required("sha256", &IndexedFile::sha256, json::text));

// The files by manifest path, as a JSON map.
constexpr json::Kind<std::map<std::string, IndexedFile>> kFiles{
    [](const json::Value& v) -> Result<std::map<std::string, IndexedFile>> {
      // Tree reader. Any entry that fails read_indexed_file makes the whole map fail, and with it
      // the whole index.
      if (!v.is_object()) return failf("invalid type: {}, expected a map", json::kind_name(v));
      std::map<std::string, IndexedFile> out;
      for (const auto& [path, entry] : v.as_object()) {
        TV_ASSIGN(IndexedFile f, read_indexed_file(entry));
        out.insert_or_assign(path, std::move(f));  // a later entry for a path counts
      }
      return out;
    },
    [](const std::map<std::string, IndexedFile>& files) {
      // Tree writer. Emits entries in the map's key order, the same order the text writer uses.
      json::Object out;
      out.reserve(files.size());
      for (const auto& [path, f] : files) out.emplace_back(path, to_json(f));
      return json::Value(std::move(out));
    },
    [](json::TextReader& r, std::map<std::string, IndexedFile>& out) {
      // Starts from an empty map whatever `out` held, so the result holds only this object's
      // entries.
      out.clear();
      if (!r.begin_object()) return false;
      std::string path;
      while (r.next_key(path)) {
        IndexedFile f;
        if (!json::read_record_text(kIndexedFileFields, r, f)) return false;
        // The index writes its paths in order: each goes in at the end.
        out.insert_or_assign(out.end(), path, std::move(f));
      }
      // next_key returning false ends the loop either at the closing brace or on an error. r.ok()
      // tells the two apart.
      return r.ok();
    },
    [](std::string& out, const std::map<std::string, IndexedFile>& files) {
      // Text writer. Places a comma before every entry except the first, in map order, so its
      // bytes match the tree writer's output.
      out.push_back('{');
      bool first = true;
      for (const auto& [path, f] : files) {
        if (!first) out.push_back(',');
        first = false;
        json::append_string(out, path);
        out.push_back(':');
        json::write_record_text(kIndexedFileFields, out, f);
      }
      out.push_back('}');
    },
};

// Wraps the manifest's own four codecs so that a manifest can be a field of the index.
constexpr json::Kind<Manifest> kManifest{read_manifest, [](const Manifest& m) { return to_json(m); },
                                         read_manifest_text, write_manifest_text};

// The order of these fields fixes both the key order in written JSON and the element order of the
// array form ["build", manifest, files].
constexpr auto kInstallIndexFields = json::fields<InstallIndex>(
    "InstallIndex",
    json::optional("build", &InstallIndex::build, json::text),
    json::optional("manifest", &InstallIndex::manifest, kManifest),
    json::required("files", &InstallIndex::files, kFiles));

}  // namespace

// These wrappers all go through the same field tables, so the tree and text forms accept and
// produce the same records.
Result<IndexedFile> read_indexed_file(const json::Value& v) { return json::read_record(kIndexedFileFields, v); }
Result<InstallIndex> read_install_index(const json::Value& v) { return json::read_record(kInstallIndexFields, v); }
Result<InstallIndex> parse_install_index(std::string_view text) {
  return json::read_record_from_text(kInstallIndexFields, text);
}
bool read_install_index_text(json::TextReader& r, InstallIndex& out) {
  return json::read_record_text(kInstallIndexFields, r, out);
}
void write_install_index_text(std::string& out, const InstallIndex& index) {
  json::write_record_text(kInstallIndexFields, out, index);
}
json::Value to_json(const IndexedFile& f) { return json::write_record(kIndexedFileFields, f); }
json::Value to_json(const InstallIndex& index) { return json::write_record(kInstallIndexFields, index); }

namespace {
// Any read or parse failure becomes "no index", and the error is dropped. Callers choose their own
// fallback.
std::optional<InstallIndex> load_index_file(const fs::path& file) {
  auto text = platform::read_whole_file(file);
  if (!text) return std::nullopt;
  auto index = parse_install_index(*text);
  if (!index) return std::nullopt;
  return std::move(*index);
}
}  // namespace

// A missing or invalid file gives the empty index, so callers treat that game folder as having
// nothing installed.
InstallIndex load_install_index(const fs::path& game_dir) {
  return load_index_file(index_path(game_dir)).value_or(InstallIndex{});
}

Result<void> save_install_index(const fs::path& game_dir, const InstallIndex& index) {
  return write_file_atomically(index_path(game_dir), json::write_record_compact(kInstallIndexFields, index));
}

std::optional<InstallIndex> load_previous_index(const fs::path& game_dir) {
  return load_index_file(previous_index_path(game_dir));
}

Result<void> save_previous_index(const fs::path& game_dir, const InstallIndex& index) {
  return write_file_atomically(previous_index_path(game_dir), json::write_record_compact(kInstallIndexFields, index));
}

namespace {
// Two absent metadata values are equal, and one absent with one present differs. Otherwise size,
// last-write time and type must all match. A failed metadata lookup counts as absent, so a reading
// taken with no file stays valid only while no file can be seen.
bool same_file(const std::optional<platform::FileMetadata>& a, const Result<platform::FileMetadata>& b) {
  if (!a || !b) return !a && !b;
  return a->size == b->size && a->mtime == b->mtime && a->type == b->type;
}
}  // namespace

IndexReading read_install_index_now(const fs::path& game_dir) {
  IndexReading out;
  // Looked at before it is read: a file replaced meanwhile then reads as
  // changed later, never as the one read.
  if (auto meta = platform::file_metadata(index_path(game_dir))) out.file = *meta;
  out.index = load_install_index(game_dir);
  return out;
}

// Compares against fresh metadata and never rereads the index itself.
bool index_unchanged_since(const fs::path& game_dir, const IndexReading& reading) {
  return same_file(reading.file, platform::file_metadata(index_path(game_dir)));
}

// A path that appears both in the manifest and in `files` is kept once, because the set drops
// duplicates.
std::unordered_set<std::string_view> installed_paths(const InstallIndex& index) {
  std::unordered_set<std::string_view> out;
  if (index.manifest)
    for (const ManifestFile& file : index.manifest->files) out.insert(file.path);
  for (const auto& [path, file] : index.files) out.insert(path);
  return out;
}

}  // namespace tv
