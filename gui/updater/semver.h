// Semantic versions (MAJOR.MINOR.PATCH, optional pre-release and build
// metadata) and their precedence, for comparing the self-update feed's
// version with the running launcher's.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"
  std::string build;                     // after "+"; plays no part in precedence
};

// The whole text must be a version: no "v" prefix, no blanks, no leading
// zeros in numbers, every identifier non-empty and of [0-9A-Za-z-].
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first; a pre-release sorts before its release;
// pre-release identifiers compare one by one, numeric ones by value and
// below alphanumeric ones, and a longer list wins a tie. Versions that
// differ only in build metadata are equivalent.
std::weak_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace tv::updater
