// Putting a verified launcher update in place. On Windows the feed's artefact
// is an installer run in its passive mode; here the artefact is the new
// launcher executable itself and replaces the running one.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace tv::updater {

// Writes `bytes` to a hidden sibling of `executable`, flushes it to disk,
// gives it the executable's permissions plus the execute bits, and renames it
// over the executable (a running program keeps its own copy open, so it is
// not disturbed). On any failure the temporary file is removed and the
// executable is left as it was. Error texts:
//   "can't find the running launcher {path}: {cause}"
//   "can't write the launcher update to {folder}: {cause}"
//   "can't replace the launcher {path}: {cause}"
Result<void> replace_executable(const std::filesystem::path& executable, std::string_view bytes);

// The file of the running program ("/proc/self/exe", links resolved).
Result<std::filesystem::path> running_executable();

}  // namespace tv::updater
