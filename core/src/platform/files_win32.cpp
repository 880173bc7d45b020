#include "platform/files.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <io.h>

#include "platform/win32.h"

namespace tv::platform {

namespace {

using win32::checked;
using win32::Handle;

std::unexpected<Error> last_error_between(std::string_view action, const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  return fail(failure_between(action, from, to, win32::system_text(GetLastError())));
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kReplacing = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

// What every call here is given: the extended-length form of the path.
std::wstring long_form(const std::filesystem::path& path) { return win32::extended_length_form(path); }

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

Result<Handle> open_existing(std::string_view action, const std::filesystem::path& path, DWORD access,
                             DWORD flags = 0) {
  Handle h = checked(CreateFileW(long_form(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
  if (!h) return win32::last_error_at(action, path);
  return h;
}

}  // namespace

Result<FileMetadata> file_metadata(const std::filesystem::path& path) {
  // Opening the path follows links to what they name.
  TV_ASSIGN(Handle h, open_existing("look at", path, FILE_READ_ATTRIBUTES));
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) return win32::last_error_at("look at", path);
  FileMetadata m = from_attributes(info.dwFileAttributes, info.nFileSizeHigh, info.nFileSizeLow, info.ftLastWriteTime);
  if (GetFileType(h.get()) != FILE_TYPE_DISK) m.type = FileMetadata::Type::Other;
  return m;
}

Result<FileMetadata> link_metadata(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(long_form(path).c_str(), GetFileExInfoStandard, &data))
    return win32::last_error_at("look at", path);
  FileMetadata m = from_attributes(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Symbolic links and junctions name another place; other reparse points
    // (cloud placeholders, deduplicated files) are the file itself.
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(long_form(path).c_str(), &found);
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
  if (!GetVolumePathNameW(long_form(path).c_str(), root, MAX_PATH + 1))
    return win32::last_error_at("read the free space of", path);
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(root, &available, nullptr, nullptr))
    return win32::last_error_at("read the free space of", path);
  return available.QuadPart;
}

Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Write-through: the call returns once the rename is on the disk.
  if (!MoveFileExW(long_form(from).c_str(), long_form(to).c_str(), kReplacing))
    return last_error_between("rename", from, to);
  return {};
}

Result<void> move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(long_form(from).c_str(), long_form(to).c_str(), kReplacing)) return {};
  if (GetLastError() != ERROR_NOT_SAME_DEVICE) return last_error_between("move", from, to);
  std::filesystem::path temp = to;
  temp += L".move-" + std::to_wstring(GetCurrentProcessId());
  // CopyFileW keeps the last-write time, by which the install index vouches
  // for a file.
  if (!CopyFileW(long_form(from).c_str(), long_form(temp).c_str(), FALSE)) return last_error_between("move", from, to);
  auto failed = [&] {
    DWORD err = GetLastError();
    DeleteFileW(long_form(temp).c_str());
    return fail(failure_between("move", from, to, win32::system_text(err)));
  };
  {
    Handle h = checked(CreateFileW(long_form(temp).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h || !FlushFileBuffers(h.get())) return failed();
  }
  if (!MoveFileExW(long_form(temp).c_str(), long_form(to).c_str(), kReplacing)) return failed();
  if (!DeleteFileW(long_form(from).c_str())) return last_error_between("move", from, to);
  return {};
}

Result<std::uint64_t> volume_id(const std::filesystem::path& path) {
  TV_ASSIGN(Handle h, open_existing("look at", path, FILE_READ_ATTRIBUTES));
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) return win32::last_error_at("look at", path);
  return info.dwVolumeSerialNumber;
}

Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  Handle h = checked(CreateFileW(long_form(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return win32::last_error_at("write", path);
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h.get(), bytes.data(), chunk, &written, nullptr)) return win32::last_error_at("write", path);
    bytes.remove_prefix(written);
  }
  if (!FlushFileBuffers(h.get())) return win32::last_error_at("write", path);
  if (!CloseHandle(h.release())) return win32::last_error_at("write", path);
  return {};
}

Result<void> sync_path(const std::filesystem::path& path) {
  TV_ASSIGN(FileMetadata m, file_metadata(path));
  // A folder has no buffers to flush on Windows: renames into it are made
  // durable by rename_over's write-through.
  if (m.is_directory()) return {};
  TV_ASSIGN(Handle h, open_existing("flush", path, GENERIC_WRITE));
  if (!FlushFileBuffers(h.get())) return win32::last_error_at("flush", path);
  return {};
}

Result<void> sync_folders(const std::vector<std::filesystem::path>&) {
  // Renames are written through (rename_over), and a folder has no buffers
  // of its own to flush.
  return {};
}

void write_behind(const std::filesystem::path&) {}

Result<void> sync_file_tree(const std::filesystem::path& path) {
  // Windows has no flush of a whole volume short of administrator rights,
  // so each file below the folder is flushed on its own. Links are not
  // followed: what they name lies outside the tree.
  TV_ASSIGN(std::vector<FolderEntry> entries, list_folder(path));
  for (const FolderEntry& e : entries) {
    if (e.type == FileMetadata::Type::Directory) {
      TV_TRY(sync_file_tree(e.path));
    } else if (e.type == FileMetadata::Type::File) {
      TV_ASSIGN(Handle h, open_existing("flush", e.path, GENERIC_WRITE));
      if (!FlushFileBuffers(h.get())) return win32::last_error_at("flush", e.path);
    }
  }
  return {};
}

// --- Names, folders and moves ------------------------------------------------

namespace {

// The upper-casing table of the system, the one its file systems compare
// names by (NTFS keeps a copy of it on every volume). Not in the SDK's user
// headers, but exported by ntdll for user programs.
extern "C" DECLSPEC_IMPORT WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR source);

constexpr std::size_t kMaxPathUnits = 32'767;  // of an extended-length path, its terminator included
constexpr std::size_t kMaxNameUnits = 255;     // of one name, on NTFS, exFAT and FAT's long names

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

FileMetadata::Type entry_type(DWORD attributes, DWORD reparse_tag) {
  // Symbolic links and junctions name another place; other reparse points
  // (cloud placeholders, deduplicated files) are the entry itself.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparse_tag))
    return FileMetadata::Type::Symlink;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FileMetadata::Type::Directory : FileMetadata::Type::File;
}

}  // namespace

std::string path_key(std::string_view path) {
  std::string normal = path_without_empty_pieces(path);
  auto wide = win32::widen(normal);
  if (!wide) return normal;
  // Unit by unit, as the file system compares: a character outside the
  // basic plane has no case there.
  for (wchar_t& unit : *wide) unit = RtlUpcaseUnicodeChar(unit);
  return win32::narrow(*wide).value_or(normal);
}

Result<void> check_movable(const std::filesystem::path& path) {
  // A rename opens the file for deletion; it fails while another program
  // has the file open without sharing it so. Opening it the same way here,
  // and closing it at once, asks the question without moving anything.
  Handle h = checked(CreateFileW(long_form(path).c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (h) return {};
  DWORD code = GetLastError();
  if (is_missing(code)) return {};
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
    return failf("{} is held open by another program, perhaps the game: close it, then try again", path.string());
  return fail(win32::error_from(code).context(fmt::format("can't move {}", path.string())));
}

Result<void> check_path_length(const std::filesystem::path& path) {
  const std::wstring full = long_form(path);
  // The pieces after the form's prefix and the drive or share.
  std::wstring_view rest = full;
  for (std::wstring_view prefix : {std::wstring_view(LR"(\\?\UNC\)"), std::wstring_view(LR"(\\?\)")})
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      break;
    }
  for (;;) {
    std::size_t sep = rest.find(L'\\');
    std::wstring_view piece = rest.substr(0, sep);
    if (piece.size() > kMaxNameUnits)
      return failf("the path {} is too long: its name {} has {} characters, and a name may have at most {}",
                   path.string(), win32::narrow(piece).value_or("?"), piece.size(), kMaxNameUnits);
    if (sep == std::wstring_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  if (full.size() >= kMaxPathUnits)
    return failf("the path {} is too long: {} characters, and Windows takes at most {}", path.string(), full.size(),
                 kMaxPathUnits - 1);
  return {};
}

Result<void> create_folders(const std::filesystem::path& path) {
  if (path.empty()) return {};
  const std::wstring at = long_form(path);
  auto is_folder = [&] {
    DWORD attributes = GetFileAttributesW(at.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  };
  if (CreateDirectoryW(at.c_str(), nullptr)) return {};
  DWORD code = GetLastError();
  if (is_folder()) return {};  // there already, or a drive's root
  // A file where a folder should be, as on Linux.
  if (code == ERROR_ALREADY_EXISTS) return fail(failure_at("create the folder", path, std::strerror(ENOTDIR)));
  if (!is_missing(code)) return fail(win32::error_at("create the folder", path, code));
  std::filesystem::path parent = path.parent_path();
  if (parent.empty() || parent == path) return fail(win32::error_at("create the folder", path, code));
  TV_TRY(create_folders(parent));
  if (CreateDirectoryW(at.c_str(), nullptr) || is_folder()) return {};
  return win32::last_error_at("create the folder", path);
}

Result<void> remove_entry(const std::filesystem::path& path) {
  const std::wstring at = long_form(path);
  DWORD attributes = GetFileAttributesW(at.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (is_missing(code)) return {};
    return fail(win32::error_at("delete", path, code));
  }
  // A link to a folder is itself a folder entry, removed as one.
  bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(at.c_str()) : DeleteFileW(at.c_str());
  if (!removed && !is_missing(GetLastError())) return win32::last_error_at("delete", path);
  return {};
}

Result<void> remove_tree(const std::filesystem::path& path) {
  auto meta = link_metadata(path);
  // A file, a link, or nothing there: no folder to empty first.
  if (!meta || !meta->is_directory()) return remove_entry(path);
  TV_ASSIGN(std::vector<FolderEntry> entries, list_folder(path));
  for (const FolderEntry& e : entries) TV_TRY(remove_tree(e.path));
  return remove_entry(path);
}

Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& path) {
  std::wstring pattern = long_form(path);
  if (!pattern.ends_with(L'\\')) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  std::vector<FolderEntry> out;
  if (search == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return out;  // a drive's empty root
    return win32::last_error_at("list", path);
  }
  DWORD code = ERROR_NO_MORE_FILES;
  for (;;) {
    std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..")
      out.push_back(FolderEntry{path / std::wstring(name), entry_type(found.dwFileAttributes, found.dwReserved0)});
    if (!FindNextFileW(search, &found)) {
      code = GetLastError();
      break;
    }
  }
  FindClose(search);
  if (code != ERROR_NO_MORE_FILES) return fail(win32::error_at("list", path, code));
  return out;
}

Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  Handle h = checked(CreateFileW(long_form(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h) return win32::last_error_at("read", path);
  // A pipe or a device in place of a file has no content to read to its end.
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return fail(failure_at("read", path, "not a regular file"));
  auto too_large = [&] { return fail(failure_at("read", path, fmt::format("larger than {} bytes", max_bytes))); };
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h.get(), &size)) return win32::last_error_at("read", path);
  if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) return too_large();
  std::string out;
  // Sized once: an install index of tens of thousands of files is megabytes.
  out.reserve(static_cast<std::size_t>(size.QuadPart));
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return win32::last_error_at("read", path);
    if (n == 0) break;
    if (n > max_bytes - out.size()) return too_large();  // it grew meanwhile
    out.append(buf, n);
  }
  return out;
}

namespace {
// The view outlives the file's handle and the mapping's: it holds the file
// open until it is unmapped, so neither handle is kept.
Result<std::uint8_t*> map_file(const std::filesystem::path& path, HANDLE file, std::uint64_t size, bool writable) {
  if (size == 0) return nullptr;  // a mapping cannot be empty: an empty span
  Handle mapping(CreateFileMappingW(file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                                    static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr));
  if (!mapping) return win32::last_error_at("map", path);
  void* p = MapViewOfFile(mapping.get(), writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
  if (!p) return win32::last_error_at("map", path);
  return static_cast<std::uint8_t*>(p);
}
}  // namespace

Result<MappedFile> MappedFile::open_read(const std::filesystem::path& path) {
  Handle h = checked(CreateFileW(long_form(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return win32::last_error_at("open", path);
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return fail(failure_at("open", path, std::strerror(EINVAL)));
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h.get(), &size)) return win32::last_error_at("open", path);
  if (static_cast<std::uint64_t>(size.QuadPart) > SIZE_MAX) return fail(failure_at("open", path, std::strerror(EFBIG)));
  MappedFile m;
  m.path_ = path;
  TV_ASSIGN(m.data_, map_file(path, h.get(), static_cast<std::uint64_t>(size.QuadPart), false));
  m.size_ = static_cast<std::size_t>(size.QuadPart);
  return m;
}

Result<MappedFile> MappedFile::create(const std::filesystem::path& path, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT64_MAX) || size > SIZE_MAX)
    return fail(failure_at("create", path, std::strerror(EFBIG)));
  Handle h = checked(CreateFileW(long_form(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return win32::last_error_at("create", path);
  // Setting the end allocates the file's clusters: a full disk fails here.
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(h.get(), end, nullptr, FILE_BEGIN) || !SetEndOfFile(h.get()))
    return win32::last_error_at("reserve space for", path);
  MappedFile m;
  m.path_ = path;
  TV_ASSIGN(m.data_, map_file(path, h.get(), size, true));
  m.size_ = static_cast<std::size_t>(size);
  m.writable_ = true;
  return m;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : path_(std::move(other.path_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      writable_(std::exchange(other.writable_, false)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    path_ = std::move(other.path_);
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
  if (!UnmapViewOfFile(data)) return win32::last_error_at("write", path_);
  if (!flushed) return fail(win32::error_at("write", path_, flush_error));
  return {};
}

Result<void> mark_executable_if_program(const std::filesystem::path& path) {
  // Windows knows a program by its name; there is no mode to set. The file
  // must still be there, as on Linux.
  TV_ASSIGN(Handle h, open_existing("look at", path, FILE_READ_ATTRIBUTES));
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
  HANDLE h =
      CreateFileW(long_form(path).c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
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
  Handle h = checked(CreateFileW(long_form(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return win32::last_error_at("lock", path);
  OVERLAPPED at{};
  if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    if (GetLastError() == ERROR_LOCK_VIOLATION) return std::optional<FileLock>();
    return win32::last_error_at("lock", path);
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
