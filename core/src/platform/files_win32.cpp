#include "platform/files.h"

#include <cerrno>
#include <cstdio>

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

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  Handle h = checked(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h) return last_error();
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return last_error();
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

std::FILE* open_file_stream(const std::filesystem::path& path, const char* mode) {
  std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(path.c_str(), wide_mode.c_str());
}

int seek_file_stream(std::FILE* file, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET);
}

}  // namespace tv::platform
