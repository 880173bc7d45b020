// JSON as the launcher reads every document from outside: the strict reader,
// the three written forms and the collapse of repeated members.
#include "fuzz.h"
#include "util/json.h"

using namespace tv::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tv::fuzz::as_text(data, size);
  auto v = parse(input);
  if (!v) return 0;
  // A NUL is neither white space nor raw string content: nothing that holds
  // one is a document.
  TV_FUZZ_CHECK(input.find('\0') == std::string_view::npos);
  // What the launcher writes reads back as the same tree, in every form.
  for (const std::string& text : {write_compact(*v), write_indented(*v)}) {
    auto back = parse(text);
    TV_FUZZ_CHECK(back && *back == *v);
  }
  TV_FUZZ_CHECK(parse(write_sorted(*v)));
  const Value collapsed = collapse_repeated_keys(*v);
  TV_FUZZ_CHECK(collapse_repeated_keys(collapsed) == collapsed);
  // The typed readers take any value.
  (void)read_u16(*v), (void)read_u32(*v), (void)read_u64(*v), (void)read_i64(*v), (void)read_i128(*v);
  (void)read_f64(*v), (void)read_string(*v), (void)read_bool(*v), (void)kind_name(*v);
  return 0;
}
