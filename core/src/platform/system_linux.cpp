/*
 * Answers the platform queries on Linux from POSIX and glibc calls. Paths and arguments are used
 * as their native byte strings, and environment values and path texts are handed out only when
 * they are valid UTF-8.
 */
#include "platform/system.h"

#include <algorithm>
#include <cstdlib>

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "util/text.h"

namespace tv::platform {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one whose bytes are not UTF-8 both give none, so callers cannot tell the
  // two apart.
  if (!v) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed affinity query or an empty mask falls back to the hardware count, and a hardware
  // count of 0 falls back to 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

void release_free_memory() { ::malloc_trim(0); }

std::optional<std::filesystem::path> local_app_data_dir() {
  // The base-directory rules ignore a relative value.
  auto absolute = [](const std::optional<std::string>& v) {
    return v && !v->empty() && std::filesystem::path(*v).is_absolute();
  };
  if (auto xdg = env_var("XDG_DATA_HOME"); absolute(xdg)) return std::filesystem::path(*xdg);
  if (auto home = env_var("HOME"); absolute(home)) return std::filesystem::path(*home) / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  // std::min keeps the start at argv when argc is 0, so a program name is skipped only when there
  // is one.
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

}  // namespace tv::platform
