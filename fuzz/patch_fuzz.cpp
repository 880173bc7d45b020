// A patch from the content server applied to a file's old copy, as the
// patching phase does: the input's first two bytes give the old file's
// length, the next bytes are its content, the rest is the patch.
#include <filesystem>
#include <fstream>

#include "fuzz.h"
#include "install/engine/engine.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t old_size = std::min<std::size_t>(data[0] | data[1] << 8, size - 2);
  const fs::path old_path = tv::fuzz::scratch_dir() / "old", target = tv::fuzz::scratch_dir() / "staged" / "new";
  {
    std::ofstream out(old_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 2), static_cast<std::streamsize>(old_size));
  }
  (void)tv::apply_patch(old_path, tv::fuzz::as_text(data + 2 + old_size, size - 2 - old_size), target);
  return 0;
}
