// A small Windows program that stands in for the game, its prerequisites
// installer and the browser in the Windows tests. It appends what it was
// given to the file named by TV_STANDIN_LOG, one "key=value" line each:
// "arg" per argument, "cwd", "env" per environment entry, then "end"; and it
// exits with the code in TV_STANDIN_EXIT (default 0), read as 32 bits.
// "--check-handle N" as the only argument adds "handle=open" or
// "handle=closed" for the handle value N.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* w, int n = -1) {
  int len = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), len, nullptr, nullptr);
  if (n < 0 && !out.empty()) out.pop_back();  // the terminator
  return out;
}

std::wstring variable(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return std::wstring(buf, n < 32768 ? n : 0);
}

}  // namespace

int main() {
  std::string record;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; i < argc; ++i) record += "arg=" + utf8(argv[i]) + "\n";

  wchar_t cwd[MAX_PATH * 4];
  GetCurrentDirectoryW(MAX_PATH * 4, cwd);
  record += "cwd=" + utf8(cwd) + "\n";

  wchar_t* env = GetEnvironmentStringsW();
  for (const wchar_t* e = env; *e; e += wcslen(e) + 1) record += "env=" + utf8(e) + "\n";
  FreeEnvironmentStringsW(env);

  if (argc == 3 && std::wstring(argv[1]) == L"--check-handle") {
    auto value = static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10));
    DWORD flags = 0;
    record += GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? "handle=open\n" : "handle=closed\n";
  }
  record += "end\n";

  std::wstring log = variable(L"TV_STANDIN_LOG");
  if (!log.empty()) {
    HANDLE f = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (f != INVALID_HANDLE_VALUE) {
      WriteFile(f, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
      CloseHandle(f);
    }
  }
  std::wstring code = variable(L"TV_STANDIN_EXIT");
  ExitProcess(code.empty() ? 0 : static_cast<UINT>(std::wcstoul(code.c_str(), nullptr, 10)));
}
