// Content-defined chunking (FastCDC, 2020 form: two bytes per step with
// left-shifted masks and gear table). The content server cuts every game file
// with exactly these parameters, and the launcher must find the same cut
// points in a player's present files to reuse their chunks, so nothing here
// is tunable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <type_traits>
#include <utility>

#include "util/error.h"

namespace tv {

inline constexpr std::size_t kChunkMin = 262'144;    // 256 KiB
inline constexpr std::size_t kChunkAvg = 1'048'576;  // 1 MiB
inline constexpr std::size_t kChunkMax = 4'194'304;  // 4 MiB

// The length of the first chunk of the `n` unconsumed bytes at `src`. Only
// the first kChunkMax bytes are looked at; with fewer than that the caller
// must pass everything that is left of the stream, since the end of the data
// is a cut.
std::size_t fastcdc_cut(const std::uint8_t* src, std::size_t n);

// Fills `into` from the start with up to into.size() bytes and returns how
// many it wrote; 0 means the stream has ended. It may return fewer bytes than
// asked for before the end.
using ChunkReader = std::function<Result<std::size_t>(std::span<std::uint8_t> into)>;

// Called once per chunk, in stream order, with the chunk's offset in the
// stream and its bytes. The bytes stay valid only during the call. An error
// stops the cutting and is returned as it is.
using ChunkSink = std::function<Result<void>(std::uint64_t offset, std::span<const std::uint8_t> bytes)>;

// Cuts a whole stream through one buffer of kChunkMax bytes. Reader errors
// are returned unchanged. An empty stream has no chunks.
Result<void> cut_stream(const ChunkReader& read, const ChunkSink& on_chunk);

// Cuts the file at `path`. Failing to open or read it gives the operating
// system's error (kind Io) without a context text; callers add their own.
Result<void> cut_file(const std::filesystem::path& path, const ChunkSink& on_chunk);

namespace detail {
template <typename F>
ChunkSink to_sink(F&& f) {
  return [f = std::forward<F>(f)](std::uint64_t offset, std::span<const std::uint8_t> bytes) mutable -> Result<void> {
    f(offset, bytes);
    return {};
  };
}
}  // namespace detail

// Overloads for callbacks that cannot fail (they return nothing).
template <typename F>
  requires std::is_void_v<std::invoke_result_t<F&, std::uint64_t, std::span<const std::uint8_t>>>
Result<void> cut_stream(const ChunkReader& read, F&& on_chunk) {
  return cut_stream(read, detail::to_sink(std::forward<F>(on_chunk)));
}

template <typename F>
  requires std::is_void_v<std::invoke_result_t<F&, std::uint64_t, std::span<const std::uint8_t>>>
Result<void> cut_file(const std::filesystem::path& path, F&& on_chunk) {
  return cut_file(path, detail::to_sink(std::forward<F>(on_chunk)));
}

}  // namespace tv
