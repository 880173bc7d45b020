// "launcher-settings.json" as read_settings reads it; settings that read
// write back and read again as the same settings.
#include "config/settings.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = tv::json::parse(tv::fuzz::as_text(data, size));
  if (!v) return 0;
  auto settings = tv::settings_from_json(*v);
  if (!settings) return 0;
  auto written = tv::settings_to_json(*settings);
  TV_FUZZ_CHECK(written);
  auto again = tv::json::parse(tv::json::write_indented(*written));
  TV_FUZZ_CHECK(again);
  auto back = tv::settings_from_json(*again);
  TV_FUZZ_CHECK(back && *back == *settings);
  return 0;
}
