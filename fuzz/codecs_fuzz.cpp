// The byte codecs that read outside text: strict base64 and base64url (a
// text that decodes is the one canonical form of its bytes), and the form
// coding of query strings (any bytes survive encoding and decoding).
#include "fuzz.h"
#include "util/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tv::fuzz::as_text(data, size);
  if (auto bytes = tv::base64_decode(text)) TV_FUZZ_CHECK(tv::base64_encode(*bytes) == text);
  if (auto bytes = tv::base64url_decode(text)) TV_FUZZ_CHECK(tv::base64url_encode(*bytes) == text);
  TV_FUZZ_CHECK(tv::form_decode_component(tv::form_encode_component(text)) == text);
  for (const auto& [name, value] : tv::form_decode(text)) (void)name, (void)value;
  (void)tv::html_escape(text);
  if (tv::is_sha256_hex(text)) TV_FUZZ_CHECK(text.size() == 64);
  TV_FUZZ_CHECK(tv::hex_encode(tv::as_bytes(text)).size() == 2 * size);
  return 0;
}
