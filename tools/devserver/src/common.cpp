/*
 * Small file and text helpers. read_whole_file and read_whole_file_into load a file in one pass.
 * write_file_replacing swaps in new content through a uniquely named temporary that is renamed
 * over the target. random_token returns base64url text from OpenSSL random bytes,
 * is_valid_build_id checks an identifier's characters and length, and unix_millis reads the wall
 * clock.
 */
#include "common.h"

#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "util/handle.h"

namespace tv::devserver {

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::string out;
  TV_TRY(read_whole_file_into(path, out));
  return out;
}

Result<void> read_whole_file_into(const std::filesystem::path& path, std::string& out) {
  // Cleared first, so after a failed open the caller's buffer is empty rather than holding the
  // previous file.
  out.clear();
  FileHandle f(std::fopen(path.c_str(), "rb"));
  if (!f) return fail(Error::from_errno(errno).context("read {}", path.string()));
  // Sized once up front: growing a string piece by piece costs more than the
  // reading itself for objects of many megabytes.
  std::error_code ec;
  const auto expected = std::filesystem::file_size(path, ec);
  // If the size cannot be read, this starts from zero and the loop below reads everything.
  out.resize(ec ? 0 : static_cast<std::size_t>(expected));
  std::size_t have = std::fread(out.data(), 1, out.size(), f.get());
  // Shrinks to what was actually read, in case the file got shorter after its size was taken.
  out.resize(have);
  char buf[1 << 16];
  for (;;) {
    const std::size_t got = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, got);
    // A short read means end of file or an error. For a file of 100000 bytes that matched its
    // size, the first loop read returns 0 and ends the loop at once.
    if (got < sizeof buf) break;
  }
  if (std::ferror(f.get())) return fail(Error::from_errno(errno).context("read {}", path.string()));
  return {};
}

Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes) {
  // Together with the process id, this makes each temporary name distinct across threads and
  // processes, e.g. "obj" becomes "obj.tmp4242-0", then "obj.tmp4242-1".
  static std::atomic<std::uint64_t> counter{0};
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::from_error_code(ec).context("create {}", path.parent_path().string()));
  }
  std::filesystem::path tmp = path;
  tmp += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  {
    FileHandle f(std::fopen(tmp.c_str(), "wb"));
    if (!f) return fail(Error::from_errno(errno).context("write {}", tmp.string()));
    if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size() || std::fflush(f.get()) != 0) {
      // errno is saved before closing and removing, because those calls may overwrite it.
      const int err = errno;
      // Closes the temporary before removing it.
      f.reset();
      std::filesystem::remove(tmp, ec);
      return fail(Error::from_errno(err).context("write {}", tmp.string()));
    }
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return fail(Error::from_error_code(ec).context("replace {}", path.string()));
  }
  return {};
}

std::string random_token(std::size_t n) {
  Bytes b(n);
  // Throws instead of returning a Result; callers get no error value here.
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("system random generator failed");
  return base64url_encode(b);
}

bool is_valid_build_id(std::string_view id) {
  // For example, "1.2.3-rc_1" passes, while ".x", "" and anything over 128 characters fail.
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::int64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tv::devserver
