/*
 * Implements the engine's plain file access: unbuffered input and output files whose failures
 * carry the system's error text, a write-behind helper that runs a flush on its own thread after
 * every batch of written bytes, and folder creation from normalized paths. Every stdio call that
 * can fail clears errno first, so the error text comes from that call.
 */
#include "install/engine/file_io.h"

#include <cerrno>
#include <system_error>

#include <cstring>

#include "platform/failure.h"
#include "platform/files.h"
#include "platform/positioned_file.h"

namespace tv::engine {

namespace {
// Falls back to EIO when the failed call set no errno, so the message always carries a reason.
Error last_error(std::string_view action, const std::filesystem::path& path) {
  return platform::failure_at(action, path, std::strerror(errno ? errno : EIO));
}
}  // namespace

Result<InputFile> InputFile::open(const std::filesystem::path& path) {
  errno = 0;
  std::FILE* f = platform::open_file_stream(path, "rb");
  if (!f) return fail(last_error("open", path));
  std::setvbuf(f, nullptr, _IONBF, 0);
  InputFile in;
  in.path_ = path;
  in.file_.reset(f);
  return in;
}

Result<std::size_t> InputFile::read(std::span<std::uint8_t> into) {
  std::size_t got = 0;
  // fread may return fewer bytes than asked, so this loops; zero bytes with no stream error means
  // end of file, and the partial count is returned.
  while (got < into.size()) {
    errno = 0;
    std::size_t n = std::fread(into.data() + got, 1, into.size() - got, file_.get());
    got += n;
    if (n == 0) {
      if (std::ferror(file_.get())) return fail(last_error("read", path_));
      break;
    }
  }
  return got;
}

Result<void> InputFile::seek(std::uint64_t offset) {
  auto moved = platform::seek_file(file_.get(), offset);
  if (!moved) return fail(platform::failure_at("read", path_, moved.error().message()));
  return moved;
}

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  // A new file, not the old one emptied: the old one may be a second name of
  // a file that must keep its bytes.
  (void)platform::remove_entry(path);
  errno = 0;
  std::FILE* f = platform::open_file_stream(path, "wb");
  if (!f) return fail(last_error("create", path));
  std::setvbuf(f, nullptr, _IONBF, 0);
  OutputFile out;
  out.path_ = path;
  out.file_.reset(f);
  return out;
}

Result<void> OutputFile::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) return fail(last_error("write", path_));
  return {};
}

Result<void> OutputFile::close() {
  if (!file_) return {};
  errno = 0;
  // The handle is released before fclose, so a failed close is not retried and a second close()
  // returns success.
  int rc = std::fclose(file_.release());
  if (rc != 0) return fail(last_error("write", path_));
  return {};
}

WriteBehind::~WriteBehind() {
  {
    // run() checks stop_ before due_, so a batch that is due but not yet begun is skipped, while
    // join waits for one already flushing.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void WriteBehind::wrote(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    pending_ += bytes;
    // Bytes past the threshold are dropped: with every_ at 100, writes of 60 and 70 trigger one
    // flush and leave pending_ at 0.
    if (pending_ < every_) return;
    pending_ = 0;
    due_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

void WriteBehind::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return due_ || stop_; });
    if (stop_) return;
    due_ = false;
    // Unlocked while flushing so wrote() never waits; batches that fall due meanwhile merge into a
    // single later flush.
    lock.unlock();
    flush_();
    lock.lock();
  }
}

void start_writeback(const std::filesystem::path& path) {
  if (auto f = platform::PositionedFile::open(path)) f->start_writeback();
}

Result<void> create_parent_dirs(const std::filesystem::path& path) {
  return create_folders(path.lexically_normal().parent_path());
}

Result<void> create_folders(const std::filesystem::path& folder) {
  // Without "." pieces: libstdc++'s create_directories skips them and, when
  // another thread creates the folder between two of its looks, goes on
  // with nothing left to create and reads past its list.
  auto normal = folder.lexically_normal();
  // A bare file name has an empty parent, which counts as success with nothing created.
  if (normal.empty()) return {};
  return platform::create_folders(normal);
}

}  // namespace tv::engine
