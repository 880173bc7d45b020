// Plain sequential file reading and writing for the engine, with the system's
// error texts (kind Io) and no buffering of their own: every caller already
// works in large blocks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "util/error.h"
#include "util/handle.h"

namespace tv::engine {

class InputFile {
 public:
  static Result<InputFile> open(const std::filesystem::path& path);

  // Reads until `into` is full or the file ends; returns the bytes read.
  Result<std::size_t> read(std::span<std::uint8_t> into);
  Result<void> seek(std::uint64_t offset);

 private:
  std::filesystem::path path_;  // named by its errors
  FileHandle file_;
};

class OutputFile {
 public:
  // Creates the file, in place of one that exists (which is removed, not
  // emptied, so that another name of it keeps its bytes).
  static Result<OutputFile> create(const std::filesystem::path& path);

  Result<void> write(std::span<const std::uint8_t> bytes);
  // Closing reports what the last writes could not.
  Result<void> close();

 private:
  std::filesystem::path path_;  // named by its errors
  FileHandle file_;
};

// Starts writing a finished file's dirty pages to the disk, without waiting,
// so that the flush before the swap finds little left; a hint that never
// fails.
void start_writeback(const std::filesystem::path& path);

// Has the disk take the files written into a folder in batches while the
// install goes on, on a thread of its own: each time `every` bytes more have
// been written, `flush` (a write-behind of the folder's file system), one at
// a time. Files written in one call each (thousands of small ones) then wait
// for no write-back of their own, and the flush before the journal finds
// little left.
class WriteBehind {
 public:
  WriteBehind(std::function<void()> flush, std::uint64_t every) : flush_(std::move(flush)), every_(every) {}
  // Waits for a batch under way; one not yet begun is left to the flush.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  void wrote(std::uint64_t bytes);

 private:
  void run();

  const std::function<void()> flush_;
  const std::uint64_t every_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t pending_ = 0;
  bool due_ = false;
  bool stop_ = false;
  std::thread thread_;  // from the first batch on
};

// Creates the parent folder of `path` with every missing ancestor.
Result<void> create_parent_dirs(const std::filesystem::path& path);
// Creates the folder with every missing ancestor.
Result<void> create_folders(const std::filesystem::path& folder);

}  // namespace tv::engine
