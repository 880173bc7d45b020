// File-system calls that the core needs with exact semantics: metadata with
// nanosecond modification times, volume free space, replacing renames and
// writes that reach the disk before they are relied on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tv::platform {

struct FileMetadata {
  enum class Type { File, Directory, Symlink, Other };
  Type type = Type::Other;
  std::uint64_t size = 0;
  // Last-write time in nanoseconds since 1970-01-01 00:00 UTC; 0 for a time
  // before 1970.
  __int128 mtime = 0;

  bool is_file() const { return type == Type::File; }
  bool is_directory() const { return type == Type::Directory; }
  bool is_symlink() const { return type == Type::Symlink; }
};

// Follows symbolic links.
Result<FileMetadata> file_metadata(const std::filesystem::path& path);
// Describes a symbolic link itself rather than its target.
Result<FileMetadata> link_metadata(const std::filesystem::path& path);

// Bytes available to this user on the volume that holds `path`, which must
// exist.
Result<std::uint64_t> volume_free_space(const std::filesystem::path& path);

// Renames `from` to `to`, replacing a file that stands at `to`.
Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` like rename_over; when the two lie on different
// volumes, where no rename can go, copies the file to a temporary sibling of
// `to` (keeping its last-write time), flushes it to the disk, renames it over
// `to` and then deletes `from`. A crash in between leaves `from` in place,
// with `to` either as it was or the complete copy.
Result<void> move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The volume that holds `path` (links followed): files on different volumes
// cannot be renamed into each other's folders.
Result<std::uint64_t> volume_id(const std::filesystem::path& path);

// Creates or truncates the file, writes all bytes and flushes them to the
// disk before closing.
Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes);

// Flushes a file's or a folder's data and metadata to the disk; for a folder
// this makes the renames and creations inside it durable.
Result<void> sync_path(const std::filesystem::path& path);

// Makes the renames and creations inside each of the folders durable. On
// Linux very many folders of one file system cost one syncfs(2) rather than
// a journal commit each, where syncfs holds (syncfs_is_durable); elsewhere
// each folder is flushed on its own, side by side. On Windows renames are
// written through already.
Result<void> sync_folders(const std::vector<std::filesystem::path>& folders);
// Flushes every file and folder below the folder `path` to the disk. On
// Linux one syncfs(2) of the file system that holds it, which also flushes
// whatever else was written there, where syncfs holds (syncfs_is_durable);
// elsewhere each file and folder on its own, a few side by side. On Windows
// each file on its own.
Result<void> sync_file_tree(const std::filesystem::path& path);
// Has the file system that holds the folder `path` write what it keeps in
// memory to the disk now, so that a flush later finds less left: on Linux a
// syncfs(2), which waits for the disk where syncfs holds; elsewhere it only
// sends the kernel's dirty pages on to the file server or the FUSE daemon
// (most FUSE mounts keep none, so there it costs next to nothing), which the
// flush file by file then finds done. On Windows nothing, as its cache
// already writes behind. A hint: failures are the later flush's to report.
void write_behind(const std::filesystem::path& path);
#ifndef _WIN32
// Whether one syncfs(2) of a file system of this type (statfs's f_type)
// puts on the disk all that was written to it: the local file systems that
// commit their journal and flush the disk's cache in it (ext2/3/4, XFS,
// btrfs, f2fs) and tmpfs, which has no disk. FUSE passes no syncfs on to its
// daemon, a network file system leaves the server's cache as it is, an
// overlay holds only as far as its upper layer (which its type does not
// name), and a type not named here is taken to be like them.
bool syncfs_is_durable(std::uint32_t fs_type);
#endif

// The whole content of a regular file. Anything else (a FIFO, a device, a
// folder) is an error without waiting or reading, and so is a file of more
// than `max_bytes`.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes = UINT64_MAX);

// --- Names, folders and moves ------------------------------------------------

// Whether the file system compares names without regard to case: NTFS and
// the other file systems of Windows do, so "Pak0.pak" and "pak0.pak" are one
// file there.
#ifdef _WIN32
inline constexpr bool kNamesIgnoreCase = true;
#else
inline constexpr bool kNamesIgnoreCase = false;
#endif

// The key under which the file system knows a relative, "/"-separated path:
// its pieces other than "." and empty ones, joined by "/", and where names
// ignore case, upper-cased unit by unit with the file system's own table (an
// ordinal comparison, never a language's rules). Two such paths name one
// file exactly when their keys are equal.
std::string path_key(std::string_view path);

// The path's pieces other than "." and empty ones, joined by "/": the part of
// path_key that every system shares.
inline std::string path_without_empty_pieces(std::string_view path) {
  std::string out;
  for (;;) {
    std::size_t slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (!piece.empty() && piece != ".") {
      if (!out.empty()) out += '/';
      out += piece;
    }
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// Whether the file at `path` can be renamed now, checked without moving it:
// on Windows a file that another program holds open without sharing it for
// deletion cannot be, and the error names the file and says that a program
// holds it. A missing file is fine (there is nothing to move); on Linux
// every file is.
Result<void> check_movable(const std::filesystem::path& path);

// Whether the system can use `path` as the name of a file at all: none of its
// pieces longer than a name may be, and the whole within what the system's
// calls take. The error names the path and says it is too long.
Result<void> check_path_length(const std::filesystem::path& path);

// Creates the folder and every missing ancestor; one that exists is fine.
Result<void> create_folders(const std::filesystem::path& path);

// Deletes the file, the link itself (never what it names) or the empty
// folder at `path`. Nothing there is fine.
Result<void> remove_entry(const std::filesystem::path& path);

// Deletes the folder at `path` with everything below it. Links inside are
// deleted themselves, never followed; a link at `path` is deleted alone.
// Nothing there is fine.
Result<void> remove_tree(const std::filesystem::path& path);

struct FolderEntry {
  std::filesystem::path path;  // the folder's path joined with the entry's name
  FileMetadata::Type type;     // of the entry itself: a link is a Symlink
};

// The entries of a folder, in the order the system lists them, without "."
// and "..".
Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& path);

// Lets a file whose content is a program of this system be started: an ELF
// image, or a script whose first line starts with "#!", gets the execute
// permission in every class that the process's umask lets new files have it.
// Any other file stays as it is. This stands in for the product platform,
// where a program is known by its name: the manifests carry no file modes.
Result<void> mark_executable_if_program(const std::filesystem::path& path);

// Moves a stdio stream to `offset` bytes from the start of its file, also
// beyond what a long can count.
Result<void> seek_file(std::FILE* file, std::uint64_t offset);

// A stdio stream on the file: mode "r" or "w" as for fopen, with "+" and
// "b" (every stream is binary). On Windows opened by its wide name and, as on
// Linux, open to other readers, renames and removal. Null with errno set on
// failure.
std::FILE* open_file_stream(const std::filesystem::path& path, const char* mode);

// An exclusive lock on a file, held by this process until the object goes;
// the system releases it when the process ends, however it ends, so a crash
// never leaves it held. Locks of one file exclude each other within a process
// too.
class FileLock {
 public:
  // Takes the lock of the file at `path`, creating the file when missing;
  // none, at once, when someone else holds it. A lock file removed by its
  // holder is never locked: the lock is taken on the file that stands at
  // `path` now.
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();
  // Releases the lock now.
  void release();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// A file mapped into memory, so that large files are worked on in place
// rather than copied onto the heap. Its pages belong to the page cache.
class MappedFile {
 public:
  // An existing file, for reading.
  static Result<MappedFile> open_read(const std::filesystem::path& path);
  // Creates the file, or empties one that exists, at `size` bytes for
  // writing through the mapping. Its disk space is reserved first, so that
  // a full disk is an error here and never a fault when a page is written.
  static Result<MappedFile> create(const std::filesystem::path& path, std::uint64_t size);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::span<std::uint8_t> writable() { return {data_, size_}; }
  // Unmaps and closes; reports what closing the file could not.
  Result<void> close();

 private:
  std::filesystem::path path_;  // for the errors, which name it
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
#ifdef _WIN32
  bool writable_ = false;  // its pages are flushed to the file on close
#else
  int fd_ = -1;
#endif
};

}  // namespace tv::platform
