// zstd for the content objects: chunks are single frames compressed without
// a dictionary; a patch is a single frame compressed with the file's copy in
// an earlier build as its raw-content prefix, with a window of up to 2^31.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "util/codec.h"
#include "util/error.h"

struct ZSTD_CCtx_s;

namespace tv::devserver {

inline constexpr int kMaxPatchWindowLog = 31;

// A reusable compression context (one per worker thread).
class Compressor {
 public:
  Compressor();
  // A chunk object: one frame with its content size and a checksum.
  Result<std::string> compress_chunk(std::span<const std::uint8_t> bytes, int level);
  // A patch that rebuilds `now` from `before`.
  Result<std::string> compress_patch(std::span<const std::uint8_t> before, std::span<const std::uint8_t> now,
                                     int level);

 private:
  char* output(std::size_t bound);

  std::shared_ptr<ZSTD_CCtx_s> ctx_;
  // Kept between calls and never zero-filled: only the pages zstd writes are touched.
  std::unique_ptr<char[]> out_;
  std::size_t out_size_ = 0;
};

// The window log a patch needs so that every byte of `before` stays
// reachable while `now` is compressed, capped at 31.
int patch_window_log(std::uint64_t before_size, std::uint64_t now_size);

// Decompresses a whole chunk object.
Result<Bytes> decompress_chunk(std::span<const std::uint8_t> object);
// Applies a patch in memory, as the launcher does on disk.
Result<Bytes> apply_patch(std::span<const std::uint8_t> before, std::span<const std::uint8_t> patch);
// The same into `out` (cleared first; its memory is reused).
Result<void> apply_patch_into(std::span<const std::uint8_t> before, std::span<const std::uint8_t> patch, Bytes& out);

}  // namespace tv::devserver
