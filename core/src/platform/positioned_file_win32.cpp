#include "platform/positioned_file.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/win32.h"

namespace tv::platform {

namespace {

using win32::last_error_at;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// ReadFile and WriteFile take at most a DWORD of bytes at a time.
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// A staged file is almost always new: it is removed first only when the
// name is taken, rather than asked to be removed every time.
HANDLE create_staged(const std::filesystem::path& path, DWORD access) {
  const std::wstring name = win32::extended_length_form(path);
  HANDLE h = CreateFileW(name.c_str(), access, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE && (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)) {
    (void)remove_entry(path);
    h = CreateFileW(name.c_str(), access, kShareAll, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  return h;
}

}  // namespace

Result<PositionedFile> PositionedFile::create(const std::filesystem::path& path, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT64_MAX)) return fail(win32::error_at("create", path, ERROR_FILE_TOO_LARGE));
  HANDLE h = create_staged(path, GENERIC_READ | GENERIC_WRITE);
  if (h == INVALID_HANDLE_VALUE) return last_error_at("create", path);
  PositionedFile f;
  f.path_ = path;
  f.handle_ = h;
  // Setting the end allocates the file's clusters: a full disk fails here.
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(h, end, nullptr, FILE_BEGIN) || !SetEndOfFile(h))
    return last_error_at("reserve space for", path);
  return f;
}

Result<void> PositionedFile::write_whole(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // Windows knows a program by its name: no mode to set.
  HANDLE h = create_staged(path, GENERIC_WRITE);
  if (h == INVALID_HANDLE_VALUE) return last_error_at("create", path);
  PositionedFile f;
  f.path_ = path;
  f.handle_ = h;
  TV_TRY(f.write_at(0, bytes));
  return f.close();
}

Result<PositionedFile> PositionedFile::open(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(win32::extended_length_form(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error_at("open", path);
  PositionedFile f;
  f.path_ = path;
  f.handle_ = h;
  return f;
}

PositionedFile::PositionedFile(PositionedFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, nullptr)) {}

PositionedFile& PositionedFile::operator=(PositionedFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

PositionedFile::~PositionedFile() { (void)close(); }

Result<void> PositionedFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    DWORD want = static_cast<DWORD>((std::min)(bytes.size(), kMaxIo)), wrote = 0;
    OVERLAPPED o = at(offset);
    if (!WriteFile(handle_, bytes.data(), want, &wrote, &o)) return last_error_at("write", path_);
    if (wrote == 0) return fail(win32::error_at("write", path_, ERROR_WRITE_FAULT));
    bytes = bytes.subspan(wrote);
    offset += wrote;
  }
  return {};
}

Result<std::size_t> PositionedFile::read_at(std::uint64_t offset, std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    DWORD want = static_cast<DWORD>((std::min)(into.size() - got, kMaxIo)), read = 0;
    OVERLAPPED o = at(offset + got);
    if (!ReadFile(handle_, into.data() + got, want, &read, &o)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return last_error_at("read", path_);
    }
    if (read == 0) break;
    got += read;
  }
  return got;
}

// Windows has no call that starts a file's write-back without waiting for
// it (FlushFileBuffers waits): the lazy writer starts on its own.
void PositionedFile::start_writeback(std::uint64_t, std::uint64_t) {}

Result<void> PositionedFile::close() {
  if (!handle_) return {};
  HANDLE h = std::exchange(handle_, nullptr);
  if (!CloseHandle(h)) return last_error_at("write", path_);
  return {};
}

}  // namespace tv::platform
