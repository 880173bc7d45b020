// Helpers shared by the Windows implementations of the platform layer: wide
// text, errors from GetLastError and an owning handle. Included only by the
// *_win32.cpp files.
#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/failure.h"
#include "util/error.h"
#include "util/text.h"

namespace tv::platform::win32 {

// UTF-8 to the system's UTF-16; none when the input is not well-formed.
inline std::optional<std::wstring> widen(std::string_view text) {
  auto units = utf8_to_utf16(text);
  if (!units) return std::nullopt;
  return std::wstring(units->begin(), units->end());
}

// UTF-16 to UTF-8; none on an unpaired surrogate.
inline std::optional<std::string> narrow(std::wstring_view text) {
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// The system's description of a Windows error code.
inline std::string system_text(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text ? text : L"", n);
  if (text) LocalFree(text);
  // The system's texts end in a full stop and a line break.
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ' ||
                              message.back() == L'.'))
    message.pop_back();
  auto utf8 = narrow(message);
  if (!utf8 || utf8->empty()) return fmt::format("Windows error {}", code);
  return *utf8;
}

// The same as an I/O error.
inline Error error_from(DWORD code) { return Error(system_text(code), ErrorKind::Io); }

inline std::unexpected<Error> last_error() { return fail(error_from(GetLastError())); }

// The failure of an action on a path, in the platform layer's words.
inline Error error_at(std::string_view action, const std::filesystem::path& path, DWORD code) {
  return failure_at(action, path, system_text(code));
}
inline std::unexpected<Error> last_error_at(std::string_view action, const std::filesystem::path& path) {
  return fail(error_at(action, path, GetLastError()));
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The form of a path that the file calls take beyond 260 characters: "\\?\"
// before a drive path, "\\?\UNC\" in place of a share's "\\". Such a path
// reaches the file system as it is written, so it is made absolute and
// normal first, as the system would make it: "/" becomes "\", "." and ".."
// pieces go, a relative path is taken from the current folder, and a final
// dot or blank of the last name is dropped. A path that already has the form,
// and a device ("NUL", "\\.\pipe\x"), stays as it is; so does one that
// cannot be made absolute, for the call to fail on.
inline std::wstring extended_length_form(const std::filesystem::path& path) {
  const std::wstring& p = path.native();
  if (p.empty() || p.starts_with(LR"(\\?\)") || p.starts_with(LR"(\??\)")) return p;
  DWORD size = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (size == 0) return p;
  std::wstring full(size, L'\0');
  DWORD n = GetFullPathNameW(p.c_str(), size, full.data(), nullptr);
  if (n == 0 || n >= size) return p;
  full.resize(n);
  auto is_letter = [](wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); };
  if (full.size() >= 3 && is_letter(full[0]) && full[1] == L':' && full[2] == L'\\') return LR"(\\?\)" + full;
  if (full.starts_with(LR"(\\)") && !full.starts_with(LR"(\\.\)") && !full.starts_with(LR"(\\?\)"))
    return LR"(\\?\UNC\)" + full.substr(2);
  return full;
}

// CreateFileW's failure value is INVALID_HANDLE_VALUE, not null.
inline Handle checked(HANDLE h) { return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h); }

}  // namespace tv::platform::win32
