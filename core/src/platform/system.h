// Process-level facts from the operating system: environment variables,
// the process id and the per-user local application-data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::platform {

// The variable's value when it is set and is valid Unicode (UTF-8 here);
// none when it is unset or not valid Unicode.
std::optional<std::string> env_var(const char* name);

std::uint32_t current_process_id();

// The number of processors this process may run on (its affinity mask), at
// least 1.
unsigned usable_cores();

// Hands the memory that the heap holds free back to the system. glibc's heap
// keeps per thread what it once held when threads pass large blocks to one
// another, as the install's downloads do, and gives it back only when asked.
void release_free_memory();

// The per-user folder for local application data: the known folder Local
// AppData on Windows; $XDG_DATA_HOME, else $HOME/.local/share on Linux. None
// when it cannot be read (on Linux: when neither gives an absolute path).
std::optional<std::filesystem::path> local_app_data_dir();

// Paths and their text form in UTF-8. `path_to_utf8` gives none for a path
// that has no Unicode form.
std::filesystem::path path_from_utf8(std::string_view text);
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

// The program's arguments after its own name, in UTF-8. On Windows they are
// read from the wide command line, since argv holds them in the ANSI code
// page.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace tv::platform
