#include "install/index.h"

#include "config/fs.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace tv {

fs::path launcher_dir(const fs::path& game_dir) { return game_dir / kLauncherDirName; }
fs::path index_path(const fs::path& game_dir) { return launcher_dir(game_dir) / kIndexFileName; }
fs::path chunks_dir(const fs::path& game_dir) { return launcher_dir(game_dir) / "chunks"; }
fs::path staging_dir(const fs::path& game_dir) { return launcher_dir(game_dir) / "staging"; }
fs::path previous_dir(const fs::path& game_dir) { return launcher_dir(game_dir) / "previous"; }
fs::path journal_path(const fs::path& game_dir) { return launcher_dir(game_dir) / kJournalFileName; }

fs::path join_manifest_path(const fs::path& base, std::string_view manifest_path) {
  fs::path out = base;
  // `/` with an empty piece adds a separator unless the path already ends in
  // one, so "a//b" joins like "a/b" and "" gives the base and a separator.
  for (;;) {
    std::size_t slash = manifest_path.find('/');
    out /= fs::path(manifest_path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    manifest_path.remove_prefix(slash + 1);
  }
  return out;
}

Result<IndexedFile> read_indexed_file(const json::Value& v) {
  IndexedFile f;
  json::RecordReader r(v, {"size", "mtime", "sha256"}, "IndexedFile");
  r.required(0, f.size, json::read_u64);
  r.required(1, f.mtime, json::read_i128);
  r.required(2, f.sha256, json::read_string);
  TV_TRY(r.finish());
  return f;
}

namespace {

Result<std::map<std::string, IndexedFile>> read_files(const json::Value& v) {
  if (!v.is_object()) return failf("invalid type: {}, expected a map", json::kind_name(v));
  std::map<std::string, IndexedFile> out;
  for (const auto& [path, entry] : v.as_object()) {
    TV_ASSIGN(IndexedFile f, read_indexed_file(entry));
    out.insert_or_assign(path, std::move(f));  // a later entry for a path counts
  }
  return out;
}

}  // namespace

Result<InstallIndex> read_install_index(const json::Value& v) {
  InstallIndex index;
  json::RecordReader r(v, {"build", "manifest", "files"}, "InstallIndex");
  r.optional(0, index.build, [](const json::Value& b) -> Result<std::optional<std::string>> {
    TV_ASSIGN(std::string s, json::read_string(b));
    return std::optional<std::string>(std::move(s));
  });
  r.optional(1, index.manifest, [](const json::Value& m) -> Result<std::optional<Manifest>> {
    TV_ASSIGN(Manifest man, read_manifest(m));
    return std::optional<Manifest>(std::move(man));
  });
  r.required(2, index.files, read_files);
  TV_TRY(r.finish());
  return index;
}

json::Value to_json(const IndexedFile& f) {
  return json::Value::object({{"size", f.size}, {"mtime", json::Value(f.mtime)}, {"sha256", f.sha256}});
}

json::Value to_json(const InstallIndex& index) {
  json::Object files;
  files.reserve(index.files.size());
  for (const auto& [path, f] : index.files) files.emplace_back(path, to_json(f));
  return json::Value::object({{"build", index.build ? json::Value(*index.build) : json::Value()},
                              {"manifest", index.manifest ? to_json(*index.manifest) : json::Value()},
                              {"files", json::Value(std::move(files))}});
}

InstallIndex load_install_index(const fs::path& game_dir) {
  auto text = platform::read_whole_file(index_path(game_dir));
  if (!text) return {};
  auto v = json::parse(*text);
  if (!v) return {};
  auto index = read_install_index(*v);
  if (!index) return {};
  return std::move(*index);
}

Result<void> save_install_index(const fs::path& game_dir, const InstallIndex& index) {
  return write_file_atomically(index_path(game_dir), json::write_compact(to_json(index)));
}

}  // namespace tv
