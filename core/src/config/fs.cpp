#include "config/fs.h"

#include <system_error>

#include "platform/files.h"
#include "platform/system.h"

namespace tv {

namespace fs = std::filesystem;

Result<void> write_file_atomically(const fs::path& path, std::string_view bytes) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = platform::create_folders(parent); !made)
      return fail(std::move(made.error()).context(fmt::format("create {}", parent.string())));
  }

  fs::path tmp = path;
  tmp.replace_extension(fmt::format("tmp{}", platform::current_process_id()));

  // The temporary file reaches the disk before the rename: a rename over
  // data still in the cache can leave an empty file after a power cut.
  if (auto r = platform::write_file_synced(tmp, bytes); !r)
    return fail(std::move(r.error()).context(fmt::format("write {}", tmp.string())));
  if (auto r = platform::rename_over(tmp, path); !r) {
    // A folder at the path, say: the temporary file would only be left over.
    (void)platform::remove_entry(tmp);
    return fail(std::move(r.error()).context(fmt::format("replace {}", path.string())));
  }

  // Makes the rename itself durable. The new content is in place already,
  // so a folder that cannot be flushed is not reported as a failed write.
  (void)platform::sync_path(parent.empty() ? fs::path(".") : parent);
  return {};
}

Result<std::uint64_t> get_free_space(const fs::path& path) {
  fs::path at = path;
  while (!platform::file_metadata(at)) {
    fs::path parent = at.parent_path();
    if (parent.empty()) {
      // A relative path that does not exist at all lies under the working folder.
      if (at.is_relative()) at = ".";
      break;
    }
    if (parent == at) break;
    at = std::move(parent);
  }
  return platform::volume_free_space(at);
}

}  // namespace tv
