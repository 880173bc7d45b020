#include "platform/files.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include <fcntl.h>
#include <io.h>

#include "platform/win32.h"

namespace tv::platform {

namespace {

using win32::checked;
using win32::Handle;
using win32::last_error;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// FILETIME counts 100 ns ticks since 1601-01-01 UTC.
constexpr std::uint64_t kTicksFrom1601To1970 = 116'444'736'000'000'000ull;

__int128 nanoseconds_since_1970(FILETIME t) {
  std::uint64_t ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  if (ticks < kTicksFrom1601To1970) return 0;
  return static_cast<__int128>(ticks - kTicksFrom1601To1970) * 100;
}

FileMetadata from_attributes(DWORD attributes, DWORD size_high, DWORD size_low, FILETIME written) {
  FileMetadata m;
  m.type = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FileMetadata::Type::Directory : FileMetadata::Type::File;
  m.size = m.type == FileMetadata::Type::File ? (static_cast<std::uint64_t>(size_high) << 32) | size_low : 0;
  m.mtime = nanoseconds_since_1970(written);
  return m;
}

Result<Handle> open_existing(const std::filesystem::path& path, DWORD access, DWORD flags = 0) {
  Handle h = checked(CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
  if (!h) return last_error();
  return h;
}

}  // namespace

Result<FileMetadata> file_metadata(const std::filesystem::path& path) {
  // Opening the path follows links to what they name.
  TV_ASSIGN(Handle h, open_existing(path, FILE_READ_ATTRIBUTES));
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) return last_error();
  FileMetadata m = from_attributes(info.dwFileAttributes, info.nFileSizeHigh, info.nFileSizeLow, info.ftLastWriteTime);
  if (GetFileType(h.get()) != FILE_TYPE_DISK) m.type = FileMetadata::Type::Other;
  return m;
}

Result<FileMetadata> link_metadata(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return last_error();
  FileMetadata m = from_attributes(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Symbolic links and junctions name another place; other reparse points
    // (cloud placeholders, deduplicated files) are the file itself.
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      FindClose(search);
      if (IsReparseTagNameSurrogate(found.dwReserved0)) m.type = FileMetadata::Type::Symlink;
    }
  }
  return m;
}

Result<std::uint64_t> volume_free_space(const std::filesystem::path& path) {
  // The volume's root (or mounted folder) that holds the path: the free
  // space of a file, a folder or a share is measured there.
  wchar_t root[MAX_PATH + 1];
  if (!GetVolumePathNameW(path.c_str(), root, MAX_PATH + 1)) return last_error();
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(root, &available, nullptr, nullptr)) return last_error();
  return available.QuadPart;
}

Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Write-through: the call returns once the rename is on the disk.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return last_error();
  return {};
}

Result<void> move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
  if (GetLastError() != ERROR_NOT_SAME_DEVICE) return last_error();
  std::filesystem::path temp = to;
  temp += L".move-" + std::to_wstring(GetCurrentProcessId());
  // CopyFileW keeps the last-write time, by which the install index vouches
  // for a file.
  if (!CopyFileW(from.c_str(), temp.c_str(), FALSE)) return last_error();
  auto failed = [&] {
    DWORD err = GetLastError();
    DeleteFileW(temp.c_str());
    return fail(win32::error_from(err));
  };
  {
    Handle h = checked(CreateFileW(temp.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h || !FlushFileBuffers(h.get())) return failed();
  }
  if (!MoveFileExW(temp.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return failed();
  if (!DeleteFileW(from.c_str())) return last_error();
  return {};
}

Result<std::uint64_t> volume_id(const std::filesystem::path& path) {
  TV_ASSIGN(Handle h, open_existing(path, FILE_READ_ATTRIBUTES));
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) return last_error();
  return info.dwVolumeSerialNumber;
}

Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  Handle h = checked(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return last_error();
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h.get(), bytes.data(), chunk, &written, nullptr)) return last_error();
    bytes.remove_prefix(written);
  }
  if (!FlushFileBuffers(h.get())) return last_error();
  if (!CloseHandle(h.release())) return last_error();
  return {};
}

Result<void> sync_path(const std::filesystem::path& path) {
  TV_ASSIGN(FileMetadata m, file_metadata(path));
  // A folder has no buffers to flush on Windows: renames into it are made
  // durable by rename_over's write-through.
  if (m.is_directory()) return {};
  TV_ASSIGN(Handle h, open_existing(path, GENERIC_WRITE));
  if (!FlushFileBuffers(h.get())) return last_error();
  return {};
}

Result<void> sync_folders(const std::vector<std::filesystem::path>&) {
  // Renames are written through (rename_over), and a folder has no buffers
  // of its own to flush.
  return {};
}

Result<void> sync_file_tree(const std::filesystem::path& path) {
  // Windows has no flush of a whole volume short of administrator rights,
  // so each file below the folder is flushed on its own. Links are not
  // followed: what they name lies outside the tree.
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(path, ec), end;
  if (ec) return fail(Error::from_error_code(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(Error::from_error_code(ec));
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    TV_ASSIGN(Handle h, open_existing(it->path(), GENERIC_WRITE));
    if (!FlushFileBuffers(h.get())) return last_error();
  }
  if (ec) return fail(Error::from_error_code(ec));
  return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  Handle h = checked(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h) return last_error();
  // A pipe or a device in place of a file has no content to read to its end.
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return fail(Error("not a regular file", ErrorKind::Io));
  auto too_large = [&] { return fail(Error(fmt::format("larger than {} bytes", max_bytes), ErrorKind::Io)); };
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h.get(), &size)) return last_error();
  if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) return too_large();
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return last_error();
    if (n == 0) break;
    if (n > max_bytes - out.size()) return too_large();  // it grew meanwhile
    out.append(buf, n);
  }
  return out;
}

namespace {
// The view outlives the file's handle and the mapping's: it holds the file
// open until it is unmapped, so neither handle is kept.
Result<std::uint8_t*> map_file(HANDLE file, std::uint64_t size, bool writable) {
  if (size == 0) return nullptr;  // a mapping cannot be empty: an empty span
  Handle mapping(CreateFileMappingW(file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                                    static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr));
  if (!mapping) return last_error();
  void* p = MapViewOfFile(mapping.get(), writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
  if (!p) return last_error();
  return static_cast<std::uint8_t*>(p);
}
}  // namespace

Result<MappedFile> MappedFile::open_read(const std::filesystem::path& path) {
  Handle h = checked(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return last_error();
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return fail(Error::from_errno(EINVAL));
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h.get(), &size)) return last_error();
  if (static_cast<std::uint64_t>(size.QuadPart) > SIZE_MAX) return fail(Error::from_errno(EFBIG));
  MappedFile m;
  TV_ASSIGN(m.data_, map_file(h.get(), static_cast<std::uint64_t>(size.QuadPart), false));
  m.size_ = static_cast<std::size_t>(size.QuadPart);
  return m;
}

Result<MappedFile> MappedFile::create(const std::filesystem::path& path, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT64_MAX) || size > SIZE_MAX) return fail(Error::from_errno(EFBIG));
  Handle h = checked(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return last_error();
  // Setting the end allocates the file's clusters: a full disk fails here.
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(h.get(), end, nullptr, FILE_BEGIN) || !SetEndOfFile(h.get())) return last_error();
  MappedFile m;
  TV_ASSIGN(m.data_, map_file(h.get(), size, true));
  m.size_ = static_cast<std::size_t>(size);
  m.writable_ = true;
  return m;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      writable_(std::exchange(other.writable_, false)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    writable_ = std::exchange(other.writable_, false);
  }
  return *this;
}

MappedFile::~MappedFile() { (void)close(); }

Result<void> MappedFile::close() {
  if (!data_) return {};
  std::uint8_t* data = std::exchange(data_, nullptr);
  size_ = 0;
  // The written pages go to the file now, so that a later flush of the file
  // finds them there.
  bool flushed = !std::exchange(writable_, false) || FlushViewOfFile(data, 0);
  DWORD flush_error = flushed ? 0 : GetLastError();
  if (!UnmapViewOfFile(data)) return last_error();
  if (!flushed) return fail(win32::error_from(flush_error));
  return {};
}

Result<void> mark_executable_if_program(const std::filesystem::path& path) {
  // Windows knows a program by its name; there is no mode to set. The file
  // must still be there, as on Linux.
  TV_ASSIGN(Handle h, open_existing(path, FILE_READ_ATTRIBUTES));
  return {};
}

Result<void> seek_file(std::FILE* file, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return fail(Error::from_errno(EINVAL));
  errno = 0;
  if (_fseeki64(file, static_cast<__int64>(offset), SEEK_SET) != 0) return fail(Error::from_errno(errno ? errno : EIO));
  return {};
}

std::FILE* open_file_stream(const std::filesystem::path& path, const char* mode) {
  // Opened with every sharing mode, as files are on Linux: another reader,
  // a rename or a removal of the file does not fail while the stream is
  // open. (_wfopen would refuse the removal.)
  const std::string_view m(mode);
  const bool plus = m.find('+') != std::string_view::npos;
  DWORD access = 0, disposition = 0;
  int flags = _O_BINARY;
  switch (m.empty() ? '\0' : m.front()) {
    case 'r':
      access = GENERIC_READ | (plus ? GENERIC_WRITE : 0);
      disposition = OPEN_EXISTING;
      flags |= plus ? _O_RDWR : _O_RDONLY;
      break;
    case 'w':
      access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      disposition = CREATE_ALWAYS;
      flags |= plus ? _O_RDWR : _O_WRONLY;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  HANDLE h = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    switch (GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
      case ERROR_DISK_FULL: errno = ENOSPC; break;
      case ERROR_INVALID_NAME: errno = EINVAL; break;
      default: errno = EACCES; break;
    }
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, mode);
  if (!f) _close(fd);
  return f;
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
  // Shared for deletion too, so that an uninstall holding the lock can
  // remove the launcher folder that holds the file.
  Handle h = checked(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return last_error();
  OVERLAPPED at{};
  if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    if (GetLastError() == ERROR_LOCK_VIOLATION) return std::optional<FileLock>();
    return last_error();
  }
  FileLock lock;
  lock.handle_ = h.release();
  return std::optional<FileLock>(std::move(lock));
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (handle_) CloseHandle(std::exchange(handle_, nullptr));  // closing the handle releases its lock
}

}  // namespace tv::platform
