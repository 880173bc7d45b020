/*
 * Implements PositionedFile on a POSIX descriptor. create and write_whole open with O_EXCL and,
 * only when the name is taken, remove the old entry and open again; create then reserves space,
 * while write_whole writes everything and closes. write_at and read_at use pwrite and pread at
 * explicit offsets, so no shared file position is involved. The descriptor is owned: moves hand it
 * over and leave -1 behind, and the destructor closes it.
 */
#include "platform/positioned_file.h"

#include "platform/failure.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace tv::platform {

namespace {
std::unexpected<Error> failed(std::string_view action, const std::filesystem::path& path, int err = errno) {
  // An errno of 0 is reported as EIO, so the message never describes a failure as success.
  return fail(failure_at(action, path, std::strerror(err ? err : EIO)));
}

// What mark_executable_if_program looks for: an ELF image, or a script.
bool is_program(std::span<const std::uint8_t> bytes) {
  // An ELF image is recognized by its four-byte magic and a script by a leading "#!"; shorter
  // buffers are neither.
  return (bytes.size() >= 4 && std::memcmp(bytes.data(), "\x7f" "ELF", 4) == 0) ||
         (bytes.size() >= 2 && bytes[0] == '#' && bytes[1] == '!');
}
}  // namespace

Result<PositionedFile> PositionedFile::create(const std::filesystem::path& path, std::uint64_t size) {
  // off_t is signed, so a larger size could not reach posix_fallocate and is refused as EFBIG.
  if (size > static_cast<std::uint64_t>(INT64_MAX)) return failed("create", path, EFBIG);
  PositionedFile f;
  f.path_ = path;
  // A staged file is almost always new: it is removed first only when the
  // name is taken, rather than asked to be removed every time.
  f.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (f.fd_ < 0 && errno == EEXIST) {
    std::error_code ignored;
    // Removing rather than truncating leaves any other hard link with its old bytes; a failed
    // removal is ignored and the O_TRUNC open decides.
    std::filesystem::remove(path, ignored);
    f.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (f.fd_ < 0) return failed("create", path);
  if (size > 0) {
    // posix_fallocate returns its error code rather than setting errno, so rc is passed on.
    int rc = ::posix_fallocate(f.fd_, 0, static_cast<off_t>(size));
    if (rc != 0) return failed("reserve space for", path, rc);
  }
  return f;
}

Result<void> PositionedFile::write_whole(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // The umask takes from 0777 what it would take from a program's mode.
  const mode_t mode = is_program(bytes) ? 0777 : 0666;
  PositionedFile f;
  f.path_ = path;
  f.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (f.fd_ < 0 && errno == EEXIST) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    f.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  }
  if (f.fd_ < 0) return failed("create", path);
  TV_TRY(f.write_at(0, bytes));
  return f.close();
}

Result<PositionedFile> PositionedFile::open(const std::filesystem::path& path) {
  PositionedFile f;
  f.path_ = path;
  f.fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (f.fd_ < 0) return failed("open", path);
  return f;
}

PositionedFile::PositionedFile(PositionedFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

PositionedFile& PositionedFile::operator=(PositionedFile&& other) noexcept {
  // Self-move is skipped so the object never closes its own descriptor; otherwise the old one is
  // closed and its error dropped.
  if (this != &other) {
    (void)close();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PositionedFile::~PositionedFile() { (void)close(); }

Result<void> PositionedFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write", path_);
    }
    // A write that takes no bytes would loop forever, so it is reported as an I/O error.
    if (n == 0) return failed("write", path_, EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::size_t> PositionedFile::read_at(std::uint64_t offset, std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    ssize_t n = ::pread(fd_, into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("read", path_);
    }
    // Zero bytes means the end of the file, so the count returned can be smaller than `into`.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

void PositionedFile::start_writeback(std::uint64_t offset, std::uint64_t length) {
  // A length of 0 makes sync_file_range run to the end of the file; its result is ignored, as
  // befits a hint.
  if (fd_ >= 0)
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

Result<void> PositionedFile::close() {
  if (fd_ < 0) return {};
  // fd_ is cleared first so that a second call or the destructor never closes the descriptor
  // again; EINTR is not reported.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return failed("write", path_);
  return {};
}

}  // namespace tv::platform
