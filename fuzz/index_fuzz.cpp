// "install.json" as load_install_index reads it; an index that reads writes
// back and reads again as the same index.
#include "fuzz.h"
#include "install/index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = tv::json::parse(tv::fuzz::as_text(data, size));
  if (!v) return 0;
  auto index = tv::read_install_index(*v);
  if (!index) return 0;
  auto again = tv::json::parse(tv::json::write_compact(tv::to_json(*index)));
  TV_FUZZ_CHECK(again);
  auto back = tv::read_install_index(*again);
  TV_FUZZ_CHECK(back && *back == *index);
  return 0;
}
