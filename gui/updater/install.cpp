#include "updater/install.h"

#include <cerrno>
#include <cstring>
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

Result<PendingUpdate> PendingUpdate::create(const fs::path& executable) {
  auto meta = platform::file_metadata(executable);
  if (!meta || !meta->is_file()) {
    const std::string cause = meta ? "not a regular file" : meta.error().message();
    return failf("can't find the running launcher {}: {}", executable.string(), cause);
  }
  std::error_code ec;
  PendingUpdate u;
  u.perms_ = fs::status(executable, ec).permissions();
  if (ec) return failf("can't find the running launcher {}: {}", executable.string(), ec.message());
  u.executable_ = executable;
  const fs::path folder = executable.parent_path();
  u.path_ = folder / fmt::format(".{}.update{}", executable.filename().string(), platform::current_process_id());
  auto write_failed = [&](const std::string& cause) {
    return failf("can't write the launcher update to {}: {}", folder.string(), cause);
  };
  // A leftover of an earlier attempt (a file or a link) goes first, so the
  // file below is a fresh one rather than anything a link points to.
  fs::remove(u.path_, ec);
  if (ec) return write_failed(ec.message());
  u.file_.reset(platform::open_file_stream(u.path_, "wbx"));
  if (!u.file_) return write_failed(std::strerror(errno));
  return u;
}

PendingUpdate::PendingUpdate(PendingUpdate&& o) noexcept
    : executable_(std::move(o.executable_)),
      path_(std::exchange(o.path_, {})),
      perms_(o.perms_),
      file_(std::move(o.file_)),
      installed_(o.installed_) {}

PendingUpdate::~PendingUpdate() {
  file_.reset();
  if (installed_ || path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

Result<void> PendingUpdate::finish_writing() {
  auto write_failed = [&](const std::string& cause) {
    return failf("can't write the launcher update to {}: {}", path_.parent_path().string(), cause);
  };
  if (std::fclose(file_.release()) != 0) return write_failed(std::strerror(errno));
  if (auto s = platform::sync_path(path_); !s) return write_failed(s.error().message());
  return {};
}

Result<void> PendingUpdate::install() {
  std::error_code ec;
  fs::permissions(path_, executable_perms(perms_), fs::perm_options::replace, ec);
  if (ec) return failf("can't write the launcher update to {}: {}", path_.parent_path().string(), ec.message());
  if (auto r = platform::rename_over(path_, executable_); !r)
    return failf("can't replace the launcher {}: {}", executable_.string(), r.error().message());
  installed_ = true;
  // The new file is in place; a folder that cannot be flushed only makes
  // the rename less certain to survive a power cut, so it is no error.
  (void)platform::sync_path(executable_.parent_path());
  return {};
}

Result<fs::path> running_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return failf("can't find the running launcher: {}", ec.message());
  return p;
}

}  // namespace tv::updater
