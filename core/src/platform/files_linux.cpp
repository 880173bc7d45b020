#include "platform/files.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tv::platform {

namespace {

std::unexpected<Error> errno_failure() { return fail(Error::from_errno(errno)); }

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

}  // namespace

Result<FileMetadata> file_metadata(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno_failure();
  return from_stat(st);
}

Result<FileMetadata> link_metadata(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno_failure();
  return from_stat(st);
}

Result<std::uint64_t> volume_free_space(const std::filesystem::path& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return errno_failure();
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_failure();
  return {};
}

Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return errno_failure();
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure();
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return errno_failure();
  if (fd.close() != 0) return errno_failure();
  return {};
}

Result<void> sync_path(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno_failure();
  if (::fsync(fd.get()) != 0) return errno_failure();
  return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno_failure();
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {
Result<void*> map_fd(int fd, std::size_t size, bool writable) {
  if (size == 0) return nullptr;  // nothing to map: an empty span
  void* p = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return errno_failure();
  return p;
}
}  // namespace

Result<MappedFile> MappedFile::open_read(const std::filesystem::path& path) {
  MappedFile m;
  m.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (m.fd_ < 0) return errno_failure();
  struct stat st;
  if (::fstat(m.fd_, &st) != 0) return errno_failure();
  if (!S_ISREG(st.st_mode)) return fail(Error::from_errno(EINVAL));
  m.size_ = static_cast<std::size_t>(st.st_size);
  TV_ASSIGN(void* p, map_fd(m.fd_, m.size_, false));
  m.data_ = static_cast<std::uint8_t*>(p);
  return m;
}

Result<MappedFile> MappedFile::create(const std::filesystem::path& path, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT64_MAX) || size > SIZE_MAX) return fail(Error::from_errno(EFBIG));
  MappedFile m;
  m.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (m.fd_ < 0) return errno_failure();
  if (size > 0) {
    int rc = ::posix_fallocate(m.fd_, 0, static_cast<off_t>(size));
    if (rc != 0) return fail(Error::from_errno(rc));
  }
  m.size_ = static_cast<std::size_t>(size);
  TV_ASSIGN(void* p, map_fd(m.fd_, m.size_, true));
  m.data_ = static_cast<std::uint8_t*>(p);
  return m;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      fd_(std::exchange(other.fd_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    (void)close();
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
  if (::close(fd) != 0) return errno_failure();
  return {};
}

}  // namespace tv::platform
