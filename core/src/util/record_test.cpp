/*
 * Tests the record reader and writer through two descriptions: Rec, with a required text, an
 * optional text held in a std::optional and an optional number that keeps its default, and Outer,
 * which holds Rec as a nested record, as a list and as an optional. The cases cover both input
 * forms, the exact error texts, and a write followed by a read back.
 */
#include "util/record.h"

#include <gtest/gtest.h>

namespace tv::json {
namespace {

struct Rec {
  std::string name;
  std::optional<std::string> note;
  // The default that an absent optional field leaves in place, checked after reading a two-element
  // array.
  std::uint64_t size = 7;
};

constexpr auto kRecFields = fields<Rec>("Rec",
                                        required("name", &Rec::name, text),
                                        optional("note", &Rec::note, text),
                                        optional("size", &Rec::size, u64));

Result<Rec> read_rec(const Value& v) { return read_record(kRecFields, v); }

TEST(Record, ObjectAndArrayForms) {
  auto r = read_rec(*parse(R"({"size":3,"extra":[1],"name":"n"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->size, 3u);
  EXPECT_FALSE(r->note);

  // Array form: the values go in field order, so "x" fills note, and size, not given, stays 7.
  r = read_rec(*parse(R"(["n", "x"])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->note, "x");
  EXPECT_EQ(r->size, 7u);

  EXPECT_FALSE(read_rec(*parse(R"(["n", null, 1, 2])")));  // too long
  EXPECT_FALSE(read_rec(*parse(R"({"note":"x"})")));       // required missing
  EXPECT_FALSE(read_rec(*parse(R"({"name":null})")));      // null for a required text
  EXPECT_TRUE(read_rec(*parse(R"({"name":"n","note":null})")));
  // size is a plain uint64_t, not a std::optional, so null goes to read_u64 and is refused.
  EXPECT_FALSE(read_rec(*parse(R"({"name":"n","size":null})")));
  EXPECT_FALSE(read_rec(*parse("3")));
  EXPECT_FALSE(read_rec(*parse(R"({"name":"a","name":"b"})")));        // a field named twice
  // Only the record's own keys are checked for repeats.
  EXPECT_TRUE(read_rec(*parse(R"({"name":"a","x":1,"x":2})")));        // unknown keys are skipped
  EXPECT_EQ(parse(R"({"k":1,"k":2})")->find("k")->as_number().text, "2");  // maps: the later counts
}

TEST(Record, ErrorTextsNameTheFieldAndTheRecord) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"name":1})", "invalid type: number `1`, expected a string (field `name` of Rec)"},
      {R"({"note":"x"})", "missing field `name`"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"(["n", null, 1, 2])", "invalid length 4, expected struct Rec with 3 elements"},
      {"true", "invalid type: boolean `true`, expected struct Rec"},
      {R"({"name":"n","size":-1})", "invalid value: integer `-1`, expected u64 (field `size` of Rec)"},
  };
  for (const Case& c : cases) {
    auto r = read_rec(*parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

struct Outer {
  Rec rec;
  std::vector<Rec> list;
  std::optional<Rec> maybe;
};

constexpr auto kOuterFields = fields<Outer>("Outer",
                                            required("rec", &Outer::rec, record_of(kRecFields)),
                                            optional("list", &Outer::list, list_of(record_of(kRecFields))),
                                            optional("maybe", &Outer::maybe, record_of(kRecFields)));

TEST(Record, WritesEveryFieldInFieldOrderAndReadsItBack) {
  // Every field is written, so the empty note and the empty maybe both come out as null.
  Outer o{.rec = {"a", std::nullopt, 1}, .list = {{"b", "n", 2}}, .maybe = std::nullopt};
  Value v = write_record(kOuterFields, o);
  EXPECT_EQ(write_compact(v),
            R"({"rec":{"name":"a","note":null,"size":1},"list":[{"name":"b","note":"n","size":2}],"maybe":null})");
  auto back = read_record(kOuterFields, v);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->list.at(0).note, "n");
  EXPECT_FALSE(back->maybe);

  auto nested = read_record(kOuterFields, *parse(R"({"rec":{"name":2}})"));
  ASSERT_FALSE(nested);
  // Each enclosing record appends its own field and record name after the inner text, innermost
  // first.
  EXPECT_EQ(nested.error().message(),
            "invalid type: number `2`, expected a string (field `name` of Rec) (field `rec` of Outer)");
}

}  // namespace
}  // namespace tv::json
