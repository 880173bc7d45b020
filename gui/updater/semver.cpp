/*
 * Parses semantic version text into a SemVer and orders two versions by precedence. parse_semver
 * peels the text from the right: first the build metadata after the first '+', then the
 * pre-release after the first '-', and last exactly three numeric core parts. compare_precedence
 * compares the three numbers, then a release against a pre-release, then the pre-release
 * identifiers one by one.
 */
#include "updater/semver.h"

#include <algorithm>
#include <charconv>

namespace tv::updater {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

// A lone "0" passes, but "00" and "07" do not.
bool has_leading_zero(std::string_view digits) { return digits.size() > 1 && digits.front() == '0'; }

std::optional<std::uint64_t> read_number(std::string_view s) {
  if (!is_digits(s) || has_leading_zero(s)) return std::nullopt;
  std::uint64_t v = 0;
  // from_chars fails for values above 2^64 - 1, so "18446744073709551616" is refused.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Always yields at least one part: "" gives one empty part, and "a..b" gives "a", "", "b". The
// callers reject the empty parts.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Numeric identifiers have no leading zeros, so a longer one is larger;
// this holds for values beyond 64 bits too.
std::weak_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // With no leading zeros, equal lengths compare by text in numeric order. "11" against "2" is
    // settled by length, and "12" against "19" by text.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build is split off at the first '+', so "0.1.0+a+b" keeps "a+b" as its build, which is
  // refused for its '+'.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    for (std::string_view id : split(build, '.')) {
      if (!is_identifier(id)) return std::nullopt;
    }
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // "1.0.0--" has the pre-release "-". "-1.0.0" leaves an empty core, which fails the count below.
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(id) || (is_digits(id) && has_leading_zero(id))) return std::nullopt;
      v.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const std::vector<std::string_view> core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = read_number(core[0]), minor = read_number(core[1]), patch = read_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::weak_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  const bool a_release = a.pre_release.empty(), b_release = b.pre_release.empty();
  if (a_release || b_release) {
    // A release outranks any of its pre-releases.
    if (a_release == b_release) return std::weak_ordering::equivalent;
    return a_release ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // When all shared identifiers are equal, the longer list ranks higher, so "alpha" comes before
  // "alpha.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace tv::updater
