// A small Windows program that holds a file open as another program would,
// for the tests of game files in use:
//
//   tv-holder FILE SHARING READY
//
// opens FILE for reading, shared with others for reading only when SHARING is
// "read" (as a running game holds its files) or with nobody when it is
// "none" (as a scanner does), then creates the file READY and waits until
// READY is deleted, and closes FILE. Exit code 0 once released, 2 when FILE
// cannot be opened or READY created, 3 when nobody released it for ten
// minutes.
#include <windows.h>
#include <shellapi.h>

#include <string>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc != 4) return 2;
  const std::wstring sharing = argv[2];
  DWORD share = sharing == L"read" ? FILE_SHARE_READ : 0;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  HANDLE ready = CreateFileW(argv[3], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 2;
  CloseHandle(ready);
  for (int waited = 0; GetFileAttributesW(argv[3]) != INVALID_FILE_ATTRIBUTES; waited += 20) {
    if (waited > 600'000) return 3;
    Sleep(20);
  }
  CloseHandle(file);
  return 0;
}
