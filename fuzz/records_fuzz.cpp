// API replies as the client decodes them: the JSON tree, the collapse of
// repeated members, then each record the server answers with. A record that
// decodes writes back and decodes again to the same JSON.
#include "api/records.h"
#include "fuzz.h"

namespace {

template <typename Read>
void round_trip(const tv::json::Value& reply, Read read) {
  auto record = read(reply);
  if (!record) return;
  const std::string text = tv::json::write_compact(tv::to_json(*record));
  auto again = tv::json::parse(text);
  TV_FUZZ_CHECK(again);
  auto back = read(*again);
  TV_FUZZ_CHECK(back && tv::json::write_compact(tv::to_json(*back)) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = tv::json::parse(tv::fuzz::as_text(data, size));
  if (!parsed) return 0;
  const tv::json::Value reply = tv::json::collapse_repeated_keys(std::move(*parsed));
  round_trip(reply, tv::read_status);
  round_trip(reply, tv::read_status_account);
  round_trip(reply, tv::read_channel);
  round_trip(reply, tv::read_news_post);
  if (reply.is_array()) (void)tv::json::read_list<tv::NewsPost>(reply, tv::read_news_post);
  return 0;
}
