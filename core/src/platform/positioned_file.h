// A file written and read at given offsets by several threads at once, for
// files that are filled piece by piece in any order (a staged game file whose
// chunks arrive as they are downloaded).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "util/error.h"

namespace tv::platform {

class PositionedFile {
 public:
  // A new file of `size` bytes, in place of one that exists (which is
  // removed, not emptied, so that another name of it keeps its bytes). Its
  // disk space is reserved first, so that a full disk is an error here.
  static Result<PositionedFile> create(const std::filesystem::path& path, std::uint64_t size);
  // A new file holding `bytes`, written in one call and closed, in place of
  // one that exists (removed as by create). Bytes that are a program of this
  // system make it one as it is created, as mark_executable_if_program
  // would afterwards. For files whose whole content is in memory at once.
  static Result<void> write_whole(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
  // An existing file, for reading and writing; nothing is truncated.
  static Result<PositionedFile> open(const std::filesystem::path& path);

  PositionedFile() = default;
  PositionedFile(PositionedFile&& other) noexcept;
  PositionedFile& operator=(PositionedFile&& other) noexcept;
  ~PositionedFile();

#ifdef _WIN32
  bool is_open() const { return handle_ != nullptr; }
#else
  bool is_open() const { return fd_ >= 0; }
#endif
  // Writes all of `bytes` at `offset`.
  Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Reads until `into` is full or the file ends; returns the bytes read.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into);
  // Starts writing the dirty pages of `length` bytes from `offset` (0: to
  // the end) to the disk without waiting for them, so that a later flush
  // finds little left to do. Only a hint: it never fails, and where the
  // system has no such call it does nothing.
  void start_writeback(std::uint64_t offset = 0, std::uint64_t length = 0);
  // Reports what closing the file could not.
  Result<void> close();

 private:
  std::filesystem::path path_;  // for the errors, which name it
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace tv::platform
