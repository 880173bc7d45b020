#include "zstd_objects.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>

#include "util/handle.h"

namespace tv::devserver {
namespace {

Error zstd_error(std::size_t code) { return Error(ZSTD_getErrorName(code)); }

}  // namespace

Compressor::Compressor() : ctx_(ZSTD_createCCtx(), &ZSTD_freeCCtx) {}

char* Compressor::output(std::size_t bound) {
  if (out_size_ < bound) {
    out_ = std::make_unique_for_overwrite<char[]>(bound);
    out_size_ = bound;
  }
  return out_.get();
}

Result<std::string> Compressor::compress_chunk(std::span<const std::uint8_t> bytes, int level) {
  ZSTD_CCtx* c = ctx_.get();
  ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  const std::size_t bound = ZSTD_compressBound(bytes.size());
  char* out = output(bound);
  const std::size_t n = ZSTD_compress2(c, out, bound, bytes.data(), bytes.size());
  if (ZSTD_isError(n)) return fail(zstd_error(n).context("compress chunk"));
  return std::string(out, n);
}

int patch_window_log(std::uint64_t before_size, std::uint64_t now_size) {
  const std::uint64_t span = std::max<std::uint64_t>(before_size + now_size, 1);
  const int log = static_cast<int>(std::bit_width(span - 1));
  return std::clamp(log, 10, kMaxPatchWindowLog);  // 10: zstd's smallest window
}

Result<std::string> Compressor::compress_patch(std::span<const std::uint8_t> before,
                                               std::span<const std::uint8_t> now, int level) {
  ZSTD_CCtx* c = ctx_.get();
  ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, patch_window_log(before.size(), now.size()));
  // Long-distance matching finds the old file's runs wherever they moved.
  ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
  const std::size_t r = ZSTD_CCtx_refPrefix(c, before.data(), before.size());
  if (ZSTD_isError(r)) return fail(zstd_error(r).context("patch prefix"));
  const std::size_t bound = ZSTD_compressBound(now.size());
  char* out = output(bound);
  const std::size_t n = ZSTD_compress2(c, out, bound, now.data(), now.size());
  if (ZSTD_isError(n)) return fail(zstd_error(n).context("compress patch"));
  return std::string(out, n);
}

Result<Bytes> decompress_chunk(std::span<const std::uint8_t> object) {
  const unsigned long long size = ZSTD_getFrameContentSize(object.data(), object.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
    return fail("chunk object without a content size");
  }
  Bytes out(size);
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), object.data(), object.size());
  if (ZSTD_isError(n)) return fail(zstd_error(n).context("decompress chunk"));
  out.resize(n);
  return out;
}

Result<Bytes> apply_patch(std::span<const std::uint8_t> before, std::span<const std::uint8_t> patch) {
  Bytes out;
  TV_TRY(apply_patch_into(before, patch, out));
  return out;
}

Result<void> apply_patch_into(std::span<const std::uint8_t> before, std::span<const std::uint8_t> patch, Bytes& out) {
  out.clear();
  CHandle<ZSTD_DCtx, ZSTD_freeDCtx> d(ZSTD_createDCtx());
  std::size_t r = ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, kMaxPatchWindowLog);
  if (!ZSTD_isError(r)) r = ZSTD_DCtx_refPrefix(d.get(), before.data(), before.size());
  if (ZSTD_isError(r)) return fail(zstd_error(r));
  const unsigned long long expected = ZSTD_getFrameContentSize(patch.data(), patch.size());
  if (expected != ZSTD_CONTENTSIZE_ERROR && expected != ZSTD_CONTENTSIZE_UNKNOWN) {
    // In one call into memory of the right size, zstd needs no window
    // buffer of its own (which can be 2 GiB).
    out.resize(expected);
    const std::size_t n = ZSTD_decompressDCtx(d.get(), out.data(), out.size(), patch.data(), patch.size());
    if (ZSTD_isError(n)) {
      out.clear();
      if (ZSTD_getErrorCode(n) == ZSTD_error_srcSize_wrong) return fail("incomplete frame");
      return fail(zstd_error(n));
    }
    out.resize(n);
    return {};
  }
  std::uint8_t buf[1 << 16];
  ZSTD_inBuffer in{patch.data(), patch.size(), 0};
  std::size_t left = 1;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buf, sizeof buf, 0};
    left = ZSTD_decompressStream(d.get(), &o, &in);
    if (ZSTD_isError(left)) return fail(zstd_error(left));
    out.insert(out.end(), buf, buf + o.pos);
    if (left == 0) break;
  }
  // Drain what zstd still holds after the last input byte.
  while (left != 0) {
    ZSTD_outBuffer o{buf, sizeof buf, 0};
    left = ZSTD_decompressStream(d.get(), &o, &in);
    if (ZSTD_isError(left)) return fail(zstd_error(left));
    out.insert(out.end(), buf, buf + o.pos);
    if (o.pos == 0 && left != 0) return fail("incomplete frame");
  }
  return {};
}

}  // namespace tv::devserver
