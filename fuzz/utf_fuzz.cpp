// The UTF-8 and UTF-16 conversions at the edges of the system (paths, the
// credential vault's secret, token files): what converts one way converts
// back to the same text.
#include "fuzz.h"
#include "util/text.h"

using namespace tv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tv::fuzz::as_text(data, size);
  auto wide = utf8_to_utf16(text);
  TV_FUZZ_CHECK(wide.has_value() == is_valid_utf8(text));
  if (wide) {
    TV_FUZZ_CHECK(utf16_to_utf8(*wide) == text);
    std::string_view trimmed = trim_unicode_white_space(text);
    TV_FUZZ_CHECK(is_valid_utf8(trimmed) && text.find(trimmed) != std::string_view::npos);
  }
  // The same bytes as a vault secret: UTF-16 code units, little-endian.
  auto units = utf16_from_le_bytes({data, size});
  TV_FUZZ_CHECK(units.has_value() == (size % 2 == 0));
  if (units) {
    auto le = utf16_to_le_bytes(*units);
    TV_FUZZ_CHECK(le.size() == size && std::equal(le.begin(), le.end(), data));
    if (auto narrow = utf16_to_utf8(*units)) TV_FUZZ_CHECK(utf8_to_utf16(*narrow) == *units);
  }
  return 0;
}
