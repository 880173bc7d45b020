#include "updater/install.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/system.h"

namespace tv::updater {
namespace fs = std::filesystem;

namespace {

// Read and write bits kept, execute added wherever reading is allowed.
fs::perms executable_perms(fs::perms current) {
  using P = fs::perms;
  P p = current & (P::owner_all | P::group_all | P::others_all);
  p |= P::owner_exec;
  if ((p & P::group_read) != P::none) p |= P::group_exec;
  if ((p & P::others_read) != P::none) p |= P::others_exec;
  return p;
}

}  // namespace

Result<void> replace_executable(const fs::path& executable, std::string_view bytes) {
  auto meta = platform::file_metadata(executable);
  if (!meta || !meta->is_file()) {
    const std::string cause = meta ? "not a regular file" : meta.error().message();
    return failf("can't find the running launcher {}: {}", executable.string(), cause);
  }
  std::error_code ec;
  const fs::perms current = fs::status(executable, ec).permissions();
  if (ec) return failf("can't find the running launcher {}: {}", executable.string(), ec.message());

  const fs::path folder = executable.parent_path();
  const fs::path temp =
      folder / fmt::format(".{}.update{}", executable.filename().string(), platform::current_process_id());
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove(temp, ignored);
  };
  auto write_failed = [&](const std::string& cause) {
    cleanup();
    return failf("can't write the launcher update to {}: {}", folder.string(), cause);
  };

  // A leftover of an earlier attempt (a file or a link) goes first, so the
  // write below creates a fresh file rather than following anything.
  fs::remove(temp, ec);
  if (ec) return write_failed(ec.message());
  if (auto w = platform::write_file_synced(temp, bytes); !w) return write_failed(w.error().message());
  fs::permissions(temp, executable_perms(current), fs::perm_options::replace, ec);
  if (ec) return write_failed(ec.message());
  if (auto s = platform::sync_path(temp); !s) return write_failed(s.error().message());

  if (auto r = platform::rename_over(temp, executable); !r) {
    cleanup();
    return failf("can't replace the launcher {}: {}", executable.string(), r.error().message());
  }
  // The new file is in place; a folder that cannot be flushed only makes
  // the rename less certain to survive a power cut, so it is no error.
  (void)platform::sync_path(folder);
  return {};
}

Result<fs::path> running_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return failf("can't find the running launcher: {}", ec.message());
  return p;
}

}  // namespace tv::updater
