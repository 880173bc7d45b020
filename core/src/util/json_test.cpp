#include "util/json.h"

#include <gtest/gtest.h>

namespace tv::json {
namespace {

using namespace std::literals;

TEST(JsonParse, RejectsWhatStrictReadingForbids) {
  struct Case {
    std::string_view text;  // a view, so that it can hold a NUL
    bool ok;
  };
  const Case cases[] = {
      {"{\"a\":1}", true},
      {" \t\r\n{\"a\":1} \n", true},
      {"{\"a\":1,\"a\":2}", true},              // records refuse it, maps keep the later
      {"\xEF\xBB\xBF{}", false},                // byte-order mark
      {"{} x", false},                          // trailing text
      {"{}{}", false},
      {"{} \f", false},                         // form feed is not JSON white space
      {"", false},
      {"\"\xff\"", false},                      // invalid UTF-8
      {"[1,]", false},
      {"// c\n{}", false},
      // A NUL is never JSON: not white space, and raw in no string.
      {"123\0"sv, false},
      {"{\"a\":1}\0 more"sv, false},
      {"\"x\"\0"sv, false},
      {"[1]\0"sv, false},
      {"{} \0 "sv, false},
      {"{}\n\0\n{}"sv, false},
      {" \0{}"sv, false},
      {"\0"sv, false},
      {"[1,\0 2]"sv, false},
      {"\"a\0b\""sv, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.ok) << c.text;
}

// The direct reader takes the plain documents itself and must never accept
// what the full reader refuses or read a document into another tree.
// Every seed, and every text one edit away from it, goes through both.
TEST(JsonParse, TheDirectReaderAgreesWithTheFullReader) {
  const std::vector<std::string> plain = {
      R"({"path":"Content/a b/ü.dat","size":8608,"mtime":-1700000000123456789012,"chunks":[["ab",1],[]],"x":{}})",
      " [ true , false , null , 0 , -1 , 1.5 , -0.0 , 2e10 , 3E-2 , 4.5e+3 ] ",
      R"(["q\"\\\/\b\f\n\r\t", "é€𐍈", ""])", "[\"\x7f\", \"\xf4\x8f\xbf\xbf\", \"\xed\x9f\xbf\"]",
      R"({"a":1,"a":2,"":[[[{}]]]})",
      "-0", "18446744073709551615", "18446744073709551616", "-9223372036854775809",
      "123456789012345678901234567890", "1e300", "\"\"", "[]", "{}",
  };
  // Left to the full reader: \u escapes, and numbers only it can judge.
  const std::vector<std::string> others = {R"(["\u00e9\ud83d\ude00"])", "\"\\uD800\"", "1e400", "-1e-400",
                                           std::string(400, '9')};
  for (const std::string& t : plain) {
    auto direct = detail::parse_direct(t);
    ASSERT_TRUE(direct) << t;
    EXPECT_EQ(*direct, *detail::parse_full(t)) << t;
  }
  EXPECT_EQ(detail::parse_direct("-0")->as_number().text, "0");

  std::vector<std::string> texts = plain;
  texts.insert(texts.end(), others.begin(), others.end());
  const std::string bytes = std::string("\"\\,:[]{}0-.eEu+ t\x01\x7f\x80\xbf\xc0\xc1\xc2\xdf\xe0\xed\xef\xf0\xf4\xf5\xff") +
                            std::string(1, '\0');
  std::size_t accepted = 0, checked = 0;
  auto check = [&](const std::string& t) {
    if (HasFatalFailure()) return;  // one text that shows it is enough
    ++checked;
    auto direct = detail::parse_direct(t);
    auto full = detail::parse_full(t);
    // A NUL has no place in a document, wherever an edit puts it.
    if (t.find('\0') != std::string::npos) {
      ASSERT_FALSE(direct) << "accepted a NUL: " << t;
      ASSERT_FALSE(full) << "accepted a NUL: " << t;
    }
    if (!direct) return;
    ++accepted;
    ASSERT_TRUE(full) << "accepted what the full reader refuses: " << t;
    ASSERT_EQ(*direct, *full) << t;
  };
  for (const std::string& seed : texts) {
    for (std::size_t i = 0; i <= seed.size(); ++i) {
      check(seed.substr(0, i));
      for (char b : bytes) check(seed.substr(0, i) + b + seed.substr(i));  // at the end too: after the value
      if (i == seed.size()) break;
      check(seed.substr(0, i) + seed.substr(i + 1));
      for (char b : bytes) {
        std::string t = seed;
        t[i] = b;
        check(t);
      }
    }
  }
  EXPECT_GT(accepted, checked / 20);  // the edits that keep a document valid
}

// The full reader's parser would take a NUL for the end of the input: one
// after the value is refused as any other text there, in the same words.
TEST(JsonParse, ANulAfterTheValueIsTextAfterTheValue) {
  auto error = [](std::string_view text) {
    auto v = parse(text);
    return v ? std::string("accepted") : v.error().message();
  };
  EXPECT_EQ(error("{\"a\":1} x"),
            "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing value - "
            "invalid literal; last read: '1} x'; expected end of input");
  EXPECT_EQ(error("{\"a\":1}\0 more"sv),
            "[json.exception.parse_error.101] parse error at line 1, column 8: syntax error while parsing value - "
            "invalid literal; last read: '{\"a\":1}<U+0000>'; expected end of input");
  EXPECT_EQ(error("{\n  \"a\": 1\n}\n\t\0"sv),
            "[json.exception.parse_error.101] parse error at line 4, column 2: syntax error while parsing value - "
            "invalid literal; last read: '<U+0009><U+0000>'; expected end of input");
}

TEST(JsonParse, DeepNestingIsAnErrorNotACrash) {
  std::string deep(100000, '[');
  EXPECT_FALSE(parse(deep).has_value());
  std::string ok(200, '[');
  ok += std::string(200, ']');
  EXPECT_TRUE(parse(ok).has_value());
}

TEST(JsonParse, CollapsingRepeatedKeysKeepsTheLaterValue) {
  Value v = collapse_repeated_keys(*parse(R"({"a":1,"b":[{"c":1,"c":2}],"a":3})"));
  EXPECT_EQ(write_compact(v), R"({"a":3,"b":[{"c":2}]})");

  // A key given three times; a repeated key whose values are objects with
  // repeated keys of their own: the last object counts, collapsed in turn.
  v = collapse_repeated_keys(*parse(R"({"x":1,"o":{"p":1},"x":2,"o":{"q":1,"q":2,"p":3},"x":3})"));
  EXPECT_EQ(write_compact(v), R"({"x":3,"o":{"q":2,"p":3}})");
}

TEST(JsonParse, CollapsingAReplyWithManyKeys) {
  // Every key twice: once in order, then again in reverse with its final
  // value. Each keeps its first place and takes its last value.
  constexpr int kKeys = 100'000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) text += fmt::format("\"k{}\":0,", i);
  for (int i = kKeys - 1; i >= 0; --i) text += fmt::format("\"k{}\":{}{}", i, i, i ? "," : "}");
  Value v = collapse_repeated_keys(*parse(text));
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), static_cast<std::size_t>(kKeys));
  for (int i = 0; i < kKeys; i += 9'999) {
    EXPECT_EQ(o[i].first, fmt::format("k{}", i));
    EXPECT_EQ(o[i].second.as_number().text, std::to_string(i));
  }
}

TEST(JsonNumbers, ExactIntegerRanges) {
  auto v = [](const char* t) { return *parse(t); };
  EXPECT_EQ(*read_u16(v("65535")), 65535);
  EXPECT_FALSE(read_u16(v("65536")));
  EXPECT_EQ(*read_u64(v("18446744073709551615")), 18446744073709551615ull);
  EXPECT_FALSE(read_u64(v("18446744073709551616")));
  EXPECT_FALSE(read_u64(v("-1")));
  EXPECT_FALSE(read_u64(v("1.0")));
  EXPECT_FALSE(read_u64(v("1e3")));
  EXPECT_EQ(*read_i64(v("-9223372036854775808")), INT64_MIN);
  EXPECT_FALSE(read_i64(v("9223372036854775808")));
  EXPECT_FALSE(read_u32(v("4294967296")));
  EXPECT_FALSE(read_u64(v("\"1\"")));

  const char* big = "-170141183460469231731687303715884105728";
  __int128 min = *read_i128(v(big));
  EXPECT_EQ(write_compact(Value(min)), big);
  const char* max = "170141183460469231731687303715884105727";
  EXPECT_EQ(write_compact(Value(*read_i128(v(max)))), max);
  EXPECT_FALSE(read_i128(v("170141183460469231731687303715884105728")));
}

TEST(JsonWrite, ThreeForms) {
  Value v = Value::object({{"b", 1}, {"a", Array{Value(true), Value()}}, {"c", Object{}}, {"d", Array{}}});
  EXPECT_EQ(write_compact(v), R"({"b":1,"a":[true,null],"c":{},"d":[]})");
  EXPECT_EQ(write_indented(v), "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null\n  ],\n  \"c\": {},\n  \"d\": []\n}");
  Value nested = Value::object({{"z", Value::object({{"y", 1}, {"x", 2}})}, {"a", "t"}});
  EXPECT_EQ(write_sorted(nested), "{\n  \"a\": \"t\",\n  \"z\": {\n    \"x\": 2,\n    \"y\": 1\n  }\n}");
}

TEST(JsonWrite, EscapesAndRoundTrips) {
  Value s(std::string("q\"b\\n\n\x01\x7f\xc3\xa9"));
  EXPECT_EQ(write_compact(s), "\"q\\\"b\\\\n\\n\\u0001\x7f\xc3\xa9\"");
  EXPECT_EQ(*parse(write_compact(s)), s);
  EXPECT_EQ(write_compact(Value::from_double(2.0)), "2.0");
  EXPECT_EQ(write_compact(Value::from_double(0.25)), "0.25");
  EXPECT_TRUE(Value::from_double(1.0 / 0.0).is_null());
}

}  // namespace
}  // namespace tv::json
