// What the sign-in listener makes of the start of a request on its loopback
// port: at most the first 8,192 bytes, as the listener reads them.
#include <algorithm>

#include "auth/signin.h"
#include "fuzz.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = tv::fuzz::as_text(data, std::min(size, tv::kMaxCallbackRequest));
  tv::CallbackRequest r = tv::read_callback_request(bytes);
  if (r.kind == tv::CallbackRequest::Kind::Callback) {
    TV_FUZZ_CHECK(tv::is_valid_utf8(r.code));
    TV_FUZZ_CHECK(tv::is_valid_utf8(r.state));
  }
  TV_FUZZ_CHECK(tv::is_valid_utf8(tv::utf8_lossy(bytes)));
  (void)tv::find_query_param(bytes, "code");
  return 0;
}
