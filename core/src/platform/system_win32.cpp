#include "platform/system.h"

#include "platform/win32.h"

#include <shellapi.h>
#include <shlobj.h>

#include <malloc.h>

#include <bit>
#include <thread>

namespace tv::platform {

using win32::narrow;
using win32::widen;

std::optional<std::string> env_var(const char* name) {
  auto wide_name = widen(name);
  if (!wide_name) return std::nullopt;
  std::wstring value(64, L'\0');
  for (;;) {
    // An empty value also returns 0, without an error of its own.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);  // n counts the terminator when the buffer was too small
  }
}

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

unsigned usable_cores() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    int n = std::popcount(static_cast<std::uint64_t>(process));
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// What the C runtime's heap holds free goes back to the system.
void release_free_memory() { _heapmin(); }

std::optional<std::filesystem::path> local_app_data_dir() {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &raw);
  std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(raw, &CoTaskMemFree);
  if (FAILED(hr) || !raw || !*raw) return std::nullopt;
  return std::filesystem::path(raw);
}

std::filesystem::path path_from_utf8(std::string_view text) {
  if (auto wide = widen(text)) return std::filesystem::path(*wide);
  // Not expected for the launcher's own texts, which are checked UTF-8;
  // the system's conversion replaces what it cannot read.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return std::filesystem::path(wide);
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) { return narrow(path.native()); }

std::vector<std::string> program_arguments(int, char**) {
  // argv holds the arguments in the ANSI code page; the wide command line
  // holds them as typed.
  int argc = 0;
  std::unique_ptr<LPWSTR, decltype(&LocalFree)> argv(CommandLineToArgvW(GetCommandLineW(), &argc), &LocalFree);
  std::vector<std::string> out;
  for (int i = 1; argv && i < argc; ++i) {
    std::wstring_view arg(argv.get()[i]);
    int n = WideCharToMultiByte(CP_UTF8, 0, arg.data(), static_cast<int>(arg.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, arg.data(), static_cast<int>(arg.size()), utf8.data(), n, nullptr, nullptr);
    out.push_back(std::move(utf8));
  }
  return out;
}

}  // namespace tv::platform
