// How the platform layer words a failed system call: the action, the path
// it was done to, and the system's own words ("delete /games/x.pak:
// Permission denied"). No error of this layer is a bare system text, so a
// caller that passes one on still tells the player what failed and where.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "util/error.h"

namespace tv::platform {

inline Error failure_at(std::string_view action, const std::filesystem::path& path, std::string reason) {
  return Error::system(fmt::format("{} {}", action, path.string()), std::move(reason));
}

// A move or a copy, which has two paths.
inline Error failure_between(std::string_view action, const std::filesystem::path& from,
                             const std::filesystem::path& to, std::string reason) {
  return Error::system(fmt::format("{} {} to {}", action, from.string(), to.string()), std::move(reason));
}

}  // namespace tv::platform
