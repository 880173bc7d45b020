#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <climits>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>
#include <string>
#include <thread>
#include <vector>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/failure.h"

namespace tv::platform {

namespace {

// What failed, where, and the system's words for it.
std::unexpected<Error> failed_at(std::string_view action, const std::filesystem::path& path, int err = errno) {
  return fail(failure_at(action, path, std::strerror(err)));
}
std::unexpected<Error> failed_between(std::string_view action, const std::filesystem::path& from,
                                      const std::filesystem::path& to, int err = errno) {
  return fail(failure_between(action, from, to, std::strerror(err)));
}

FileMetadata from_stat(const struct stat& st) {
  FileMetadata m;
  if (S_ISREG(st.st_mode))
    m.type = FileMetadata::Type::File;
  else if (S_ISDIR(st.st_mode))
    m.type = FileMetadata::Type::Directory;
  else if (S_ISLNK(st.st_mode))
    m.type = FileMetadata::Type::Symlink;
  m.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0)
    m.mtime = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return m;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that the caller sees the error of the close.
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// The process's file-mode creation mask, read without changing it: umask(2)
// can only be read by setting it, which would race threads creating files.
std::optional<mode_t> current_umask() {
  auto status = read_whole_file("/proc/self/status");
  if (!status) return std::nullopt;
  std::size_t at = status->find("\nUmask:");
  if (at == std::string::npos) return std::nullopt;
  const char* p = status->c_str() + at + 7;
  while (*p == ' ' || *p == '\t') ++p;
  mode_t mask = 0;
  auto [end, ec] = std::from_chars(p, status->c_str() + status->size(), mask, 8);
  if (ec != std::errc() || end == p) return std::nullopt;
  return mask;
}

}  // namespace

Result<FileMetadata> file_metadata(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return failed_at("look at", path);
  return from_stat(st);
}

Result<FileMetadata> link_metadata(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return failed_at("look at", path);
  return from_stat(st);
}

Result<std::uint64_t> volume_free_space(const std::filesystem::path& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return failed_at("read the free space of", path);
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return failed_between("rename", from, to);
  return {};
}

Result<void> move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return failed_between("move", from, to);

  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return failed_between("move", from, to);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return failed_between("move", from, to);
  std::filesystem::path temp = to;
  temp += ".move-" + std::to_string(::getpid());
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) return failed_between("move", from, to);
  auto failed = [&] {
    int err = errno;
    ::unlink(temp.c_str());
    return failed_between("move", from, to, err);
  };
  std::string buffer(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failed();
      done += w;
    }
  }
  // The install index vouches for a file by its size and last-write time.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0 || ::fsync(out.get()) != 0 || out.close() != 0) return failed();
  if (::rename(temp.c_str(), to.c_str()) != 0) return failed();
  (void)sync_path(to.parent_path());
  if (::unlink(from.c_str()) != 0) return failed_between("move", from, to);
  return {};
}

Result<std::uint64_t> volume_id(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return failed_at("look at", path);
  return static_cast<std::uint64_t>(st.st_dev);
}

Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return failed_at("write", path);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed_at("write", path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return failed_at("write", path);
  if (fd.close() != 0) return failed_at("write", path);
  return {};
}

Result<void> sync_path(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return failed_at("flush", path);
  return {};
}

bool syncfs_is_durable(std::uint32_t fs_type) {
  switch (fs_type) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:  // no disk: nothing of it outlives a power cut anyway
      return true;
    default:
      return false;
  }
}

namespace {

// Whether one syncfs(2) of the file system that holds the open file `fd`
// flushes all that was written there; one that cannot be told is taken not to.
bool syncfs_is_durable_for(int fd) {
  struct statfs st;
  return ::fstatfs(fd, &st) == 0 && syncfs_is_durable(static_cast<std::uint32_t>(st.f_type));
}

// Runs flush(0) to flush(count - 1) on up to `threads` threads, this one among
// them, and reports the first failure; after one the rest are not begun.
// Side by side, flushes share the file system's journal commits (or a
// server's round trips), where one after another would wait for each.
template <typename Flush>
Result<void> flush_side_by_side(std::size_t count, std::size_t threads, const Flush& flush) {
  threads = std::min(threads, count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failing{false};
  std::vector<std::optional<Error>> failed(threads);
  auto work = [&](std::size_t t) {
    for (std::size_t i; !failing.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;)
      if (auto r = flush(i); !r) {
        failed[t] = std::move(r.error());
        failing = true;
      }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads > 0 ? threads - 1 : 0);
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work, t);
  if (threads > 0) work(0);
  for (auto& t : pool) t.join();
  for (auto& f : failed)
    if (f) return fail(std::move(*f));
  return {};
}

// Flushes one file or folder; one that is gone has nothing left to flush.
Result<void> flush_entry(const FolderEntry& entry) {
  int fd;
  if (entry.type == FileMetadata::Type::Directory) {
    fd = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  } else {
    // Opened for writing where it may be: an SMB mount skips the flush of a
    // file that no handle of its writes to.
    fd = ::open(entry.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno != ENOENT) fd = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return errno == ENOENT ? Result<void>() : failed_at("flush", entry.path);
  Fd held(fd);
  // fsync rather than fdatasync: the install index vouches for a file by its
  // size and last-write time, so those must be on the disk as well as its
  // bytes (for a file just written, fdatasync writes its inode anyway).
  if (::fsync(held.get()) == 0) return {};
  // A file system that cannot flush a folder writes its entries through.
  if (entry.type == FileMetadata::Type::Directory && errno == EINVAL) return {};
  return failed_at("flush", entry.path);
}

// The folder `top` and every folder and regular file below it, links not
// followed (what they name lies outside the tree). Read by each entry's type
// in the listing where the file system gives one, which spares a look at
// each of thousands of files.
Result<void> list_tree(const std::filesystem::path& top, std::vector<FolderEntry>& out) {
  DIR* dir = ::opendir(top.c_str());
  // A folder below the top that went meanwhile has nothing left to flush.
  if (!dir) return errno == ENOENT && !out.empty() ? Result<void>() : failed_at("list", top);
  out.push_back({top, FileMetadata::Type::Directory});
  std::vector<std::filesystem::path> folders;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR)
      folders.push_back(top / e->d_name);
    else if (type == DT_REG)
      out.push_back({top / e->d_name, FileMetadata::Type::File});
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return failed_at("list", top, err);
  for (const auto& folder : folders) TV_TRY(list_tree(folder, out));
  return {};
}

// Flushes of the files of a tree that run at once. They wait on the disk or
// the server, not on a core; on a FUSE mount over ext4, 16 overlapping
// flushes of 20,000 small files took a third of the time of one at a time,
// and 32 or 64 no less than 16.
constexpr std::size_t kTreeFlushes = 16;

}  // namespace

Result<void> sync_folders(const std::vector<std::filesystem::path>& folders) {
  // Up to this many folders of one file system are flushed one by one, which
  // waits only for their own entries; beyond it one pass over the whole file
  // system costs less, though it also waits for whatever else is being
  // written there, where that pass holds.
  constexpr std::size_t kOneByOne = 64;
  std::map<dev_t, std::vector<FolderEntry>> by_volume;
  for (const auto& folder : folders) {
    struct stat st;
    // A folder that is gone has nothing left to flush; one that an update
    // turned into a file is flushed as the file.
    if (::stat(folder.c_str(), &st) == 0)
      by_volume[st.st_dev].push_back(
          {folder, S_ISDIR(st.st_mode) ? FileMetadata::Type::Directory : FileMetadata::Type::File});
  }
  std::vector<FolderEntry> one_by_one;
  for (auto& [volume, list] : by_volume) {
    if (list.size() > kOneByOne) {
      Fd fd(::open(list.front().path.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.get() >= 0 && syncfs_is_durable_for(fd.get())) {
        if (::syncfs(fd.get()) != 0) return failed_at("flush the file system of", list.front().path);
        continue;
      }
    }
    std::move(list.begin(), list.end(), std::back_inserter(one_by_one));
  }
  // A thread for each folder of a list short enough to go one by one, so
  // that all of them wait for one journal commit together; no more for a
  // longer one, where the file system holds no syncfs.
  return flush_side_by_side(one_by_one.size(), kOneByOne,
                            [&](std::size_t i) { return flush_entry(one_by_one[i]); });
}

Result<void> sync_file_tree(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (fd.get() < 0) return failed_at("flush", path);
  // One pass over the whole file system costs far less than a flush, and so
  // a journal commit, per file of a build with thousands of them.
  if (syncfs_is_durable_for(fd.get())) {
    if (::syncfs(fd.get()) != 0) return failed_at("flush the file system of", path);
    return {};
  }
  // Elsewhere a syncfs leaves them where they are.
  std::vector<FolderEntry> entries;
  TV_TRY(list_tree(path, entries));
  return flush_side_by_side(entries.size(), kTreeFlushes, [&](std::size_t i) { return flush_entry(entries[i]); });
}

void write_behind(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (fd.get() >= 0) (void)::syncfs(fd.get());
}

std::string path_key(std::string_view path) {
  // Linux file systems tell names apart by their bytes.
  return std::string(path_without_empty_pieces(path));
}

Result<void> check_movable(const std::filesystem::path&) {
  // A rename never waits on another program's open file here.
  return {};
}

Result<void> check_path_length(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path whole = std::filesystem::absolute(path, ec);
  if (ec) whole = path;
  const std::string_view text = whole.native();
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    const std::string_view piece = text.substr(at, end - at);
    if (piece.size() > NAME_MAX)
      return failf("the path {} is too long: its name {} has {} bytes, and a name may have at most {}", path.string(),
                   piece, piece.size(), NAME_MAX);
    at = end + 1;
  }
  if (whole.native().size() >= PATH_MAX)
    return failf("the path {} is too long: {} bytes, and the system takes at most {}", path.string(),
                 whole.native().size(), PATH_MAX - 1);
  return {};
}

namespace {
// The result of a std::filesystem call that reports through `ec`.
template <typename Call>
Result<void> through_error_code(std::string_view action, const std::filesystem::path& path, Call call) {
  std::error_code ec;
  call(ec);
  if (ec) return fail(failure_at(action, path, ec.message()));
  return {};
}
}  // namespace

Result<void> create_folders(const std::filesystem::path& path) {
  return through_error_code("create the folder", path,
                            [&](std::error_code& ec) { std::filesystem::create_directories(path, ec); });
}

Result<void> remove_entry(const std::filesystem::path& path) {
  return through_error_code("delete", path, [&](std::error_code& ec) { std::filesystem::remove(path, ec); });
}

Result<void> remove_tree(const std::filesystem::path& path) {
  return through_error_code("delete", path, [&](std::error_code& ec) { std::filesystem::remove_all(path, ec); });
}

Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return failed_at("list", path);
  std::vector<FolderEntry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry entry{path / e->d_name, FileMetadata::Type::Other};
    if (auto meta = link_metadata(entry.path)) entry.type = meta->type;
    out.push_back(std::move(entry));
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return failed_at("list", path, err);
  return out;
}

Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
  // come; for a regular file the flag changes nothing.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return failed_at("read", path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failed_at("read", path);
  // A FIFO, a device or a folder in place of a file has no content to read
  // to its end (/dev/zero never ends).
  if (!S_ISREG(st.st_mode)) return fail(failure_at("read", path, "not a regular file"));
  auto too_large = [&] { return fail(failure_at("read", path, fmt::format("larger than {} bytes", max_bytes))); };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  // Sized once: an install index of tens of thousands of files is megabytes.
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed_at("read", path);
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > max_bytes - out.size()) return too_large();  // it grew meanwhile
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {
Result<void*> map_fd(const std::filesystem::path& path, int fd, std::size_t size, bool writable) {
  if (size == 0) return nullptr;  // nothing to map: an empty span
  void* p = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return failed_at("map", path);
  return p;
}
}  // namespace

Result<MappedFile> MappedFile::open_read(const std::filesystem::path& path) {
  MappedFile m;
  m.path_ = path;
  m.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (m.fd_ < 0) return failed_at("open", path);
  struct stat st;
  if (::fstat(m.fd_, &st) != 0) return failed_at("open", path);
  if (!S_ISREG(st.st_mode)) return failed_at("open", path, EINVAL);
  m.size_ = static_cast<std::size_t>(st.st_size);
  TV_ASSIGN(void* p, map_fd(path, m.fd_, m.size_, false));
  m.data_ = static_cast<std::uint8_t*>(p);
  return m;
}

Result<MappedFile> MappedFile::create(const std::filesystem::path& path, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT64_MAX) || size > SIZE_MAX) return failed_at("create", path, EFBIG);
  MappedFile m;
  m.path_ = path;
  m.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (m.fd_ < 0) return failed_at("create", path);
  if (size > 0) {
    int rc = ::posix_fallocate(m.fd_, 0, static_cast<off_t>(size));
    if (rc != 0) return failed_at("reserve space for", path, rc);
  }
  m.size_ = static_cast<std::size_t>(size);
  TV_ASSIGN(void* p, map_fd(path, m.fd_, m.size_, true));
  m.data_ = static_cast<std::uint8_t*>(p);
  return m;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : path_(std::move(other.path_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      fd_(std::exchange(other.fd_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    path_ = std::move(other.path_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

MappedFile::~MappedFile() { (void)close(); }

Result<void> MappedFile::close() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return failed_at("write", path_);
  return {};
}

Result<void> mark_executable_if_program(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failed_at("make a program of", path);
  unsigned char head[4];
  std::size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed_at("make a program of", path);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  const bool elf = got == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0;
  const bool script = got >= 2 && head[0] == '#' && head[1] == '!';
  if (!elf && !script) return {};

  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failed_at("make a program of", path);
  // Without the mask, a class that may read the file may run it.
  const auto mask = current_umask();
  const mode_t exec = mask ? (0111 & ~*mask) : ((st.st_mode & 0444) >> 2);
  if ((st.st_mode & exec) == exec) return {};
  if (::fchmod(fd.get(), (st.st_mode & 07777) | exec) != 0) return failed_at("make a program of", path);
  return {};
}

Result<void> seek_file(std::FILE* file, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return fail(Error::from_errno(EINVAL));
  errno = 0;
  if (::fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return fail(Error::from_errno(errno ? errno : EIO));
  return {};
}

std::FILE* open_file_stream(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
  for (;;) {
    FileLock lock;
    lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock.fd_ < 0) return failed_at("lock", path);
    // flock(2) locks belong to the open file, not to the process: a second
    // open in this process is refused like another process.
    if (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::optional<FileLock>();
      if (errno == EINTR) continue;
      return failed_at("lock", path);
    }
    // The holder before us may have removed the file while holding it (an
    // uninstall does): a lock on that file guards nothing, so try the one
    // that stands there now.
    struct stat held, named;
    if (::fstat(lock.fd_, &held) != 0) return failed_at("lock", path);
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      return std::optional<FileLock>(std::move(lock));
  }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));  // closing the file releases its lock
}

}  // namespace tv::platform
