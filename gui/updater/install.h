// Putting a verified launcher update in place. On Windows the feed's artefact
// is an installer run in its passive mode; here the artefact is the new
// launcher executable itself and replaces the running one.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>

#include "util/error.h"

namespace tv::updater {

// A launcher update on its way in: a hidden file beside the executable that
// the download is written to as it arrives, so that no update is ever held
// in memory whole. It is removed unless it has been put in place. Errors:
//   "can't find the running launcher {path}: {cause}"
//   "can't write the launcher update to {folder}: {cause}"
//   "can't replace the launcher {path}: {cause}"
class PendingUpdate {
 public:
  // Checks the executable and creates the file (a leftover of an earlier
  // attempt goes first, so nothing is followed through a link).
  static Result<PendingUpdate> create(const std::filesystem::path& executable);
  PendingUpdate(PendingUpdate&&) noexcept;
  PendingUpdate& operator=(PendingUpdate&&) = delete;
  ~PendingUpdate();

  std::FILE* stream() const { return file_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // Closes the file and flushes it to disk; then it can be read and checked.
  Result<void> finish_writing();
  // Gives the file the executable's permissions plus the execute bits and
  // renames it over the executable (a running program keeps its own copy
  // open, so it is not disturbed).
  Result<void> install();

 private:
  PendingUpdate() = default;
  std::filesystem::path executable_, path_;
  std::filesystem::perms perms_{};
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{nullptr, &std::fclose};
  bool installed_ = false;
};

// The file of the running program ("/proc/self/exe", links resolved).
Result<std::filesystem::path> running_executable();

}  // namespace tv::updater
