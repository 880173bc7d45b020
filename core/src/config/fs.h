// File operations shared by every state file of the launcher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace tv {

// Replaces the file's whole content so that readers see either the old or
// the new bytes, also after a crash or power cut: the bytes go to the
// sibling "<stem>.tmp<pid>", which is flushed to disk and renamed over the
// path. Missing parent folders are created. Errors carry the context
// "create {}" (parent folder), "write {}" (temporary file) or "replace {}"
// (path); the temporary file is removed after a failed rename and left
// behind after a failed write.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Bytes available on the volume that holds `path`, measured at its nearest
// existing ancestor, so the path itself need not exist yet.
Result<std::uint64_t> get_free_space(const std::filesystem::path& path);

}  // namespace tv
