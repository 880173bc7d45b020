// The engine's chunk download as a hostile content server would feed it: a
// one-file build whose only chunk has the size the input's first four bytes
// give (up to 4 MiB), and the rest of the input as the chunk's object. The
// install runs through downloading (decompress, measure, hash) and, when the
// object checks out, assembly and the swap, in a folder of the harness's own.
#include <filesystem>
#include <string>

#include <zstd.h>

#include "fuzz.h"
#include "install/engine/engine.h"
#include "util/sha256.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint64_t chunk_size = (data[0] | data[1] << 8 | data[2] << 16 | std::uint64_t{data[3]} << 24) % (4u << 20);
  const std::string object(reinterpret_cast<const char*>(data + 4), size - 4);
  // When the object is a zstd frame of exactly that size, the chunk's hash is
  // that of its content, so a good object gets through to assembly and the
  // swap; any other object has a hash it cannot match.
  std::string plain(chunk_size, '\0');
  std::size_t n = ZSTD_decompress(plain.data(), plain.size(), object.data(), object.size());
  const std::string hash = !ZSTD_isError(n) && n == chunk_size ? tv::sha256_hex(plain) : std::string(64, '0');

  const fs::path game = tv::fuzz::scratch_dir() / "game";
  std::error_code ec;
  fs::remove_all(game, ec);
  tv::Manifest m{.format = "thornvale-manifest", .v = 1, .build = "fuzz"};
  m.files.push_back({.path = "f", .size = chunk_size, .sha256 = hash, .chunks = {{hash, chunk_size}}});
  auto fetch = [&](const std::string&, std::uint64_t) -> tv::Result<std::string> { return object; };
  (void)tv::install_build(game, m, false, nullptr, {}, fetch);
  return 0;
}
