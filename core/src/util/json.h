// A small JSON value tree with strict reading and the three written forms the
// launcher uses. Numbers keep their literal text, so 128-bit integers (file
// times in the install index) survive a read and a write unchanged.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.h"

namespace tv::json {

class Value;
using Array = std::vector<Value>;
// Members in the order they were read or added.
using Object = std::vector<std::pair<std::string, Value>>;

struct Number {
  std::string text;  // a JSON number literal, exactly as read or written
  bool operator==(const Number&) const = default;
};

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(int n) : v_(Number{std::to_string(n)}) {}
  Value(long n) : v_(Number{std::to_string(n)}) {}
  Value(long long n) : v_(Number{std::to_string(n)}) {}
  Value(unsigned n) : v_(Number{std::to_string(n)}) {}
  Value(unsigned long n) : v_(Number{std::to_string(n)}) {}
  Value(unsigned long long n) : v_(Number{std::to_string(n)}) {}
  Value(__int128 n);
  Value(Number n) : v_(std::move(n)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  template <typename T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  // A finite double in its shortest round-trip form; not finite gives null.
  static Value from_double(double d);
  static Value object(std::initializer_list<std::pair<std::string, Value>> members) {
    return Value(Object(members));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Member lookup on an object (the last of repeated keys); null when this is
  // not an object or has no such key.
  const Value* find(std::string_view key) const;
  // Appends a member (objects only).
  void set(std::string key, Value v);

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

// Reads one JSON value: only JSON white space around it, no byte-order mark,
// valid UTF-8 in strings. Repeated keys are kept in the tree; records refuse
// them when they read it, maps let the later entry count.
Result<Value> parse(std::string_view text);

// Reads JSON text piece by piece, for readers that build their records
// straight from it (util/record.h). It accepts only what `parse` accepts,
// giving the same values. A call that meets anything else, or something it
// leaves to `parse` (a \u escape, a number only the full reader can judge),
// returns false and leaves the reader failed: the caller then reads the text
// with `parse`, whose errors say what is wrong.
class TextReader {
 public:
  explicit TextReader(std::string_view text);
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // The next value, whatever it is, as a tree.
  bool value(Value& out);
  bool string(std::string& out);
  // True, having read it, when the next value is null; false otherwise,
  // without failing.
  bool null();
  // An object: begin_object, then next_key for each member (the key and its
  // colon; the member's value is read next) until it gives false, at the
  // object's end or on a failure, which ok() tells apart. Arrays likewise.
  bool begin_object();
  bool next_key(std::string& key);
  bool begin_array();
  bool next_element();
  // Only white space is left, and nothing failed.
  bool at_end();
  bool ok() const { return ok_; }

 private:
  bool fail();
  void skip_space();
  bool begin(char open);
  bool next(char close);
  bool read_value(Value& out, std::size_t depth);
  bool read_literal(std::string_view word, Value v, Value& out);
  bool read_array(Value& out, std::size_t depth);
  bool read_object(Value& out, std::size_t depth);
  bool read_string(std::string& out);
  bool read_number(Value& out);

  const char* p_;
  const char* end_;
  bool ok_ = true;
  bool first_ = false;  // no entry yet in the innermost open container
  std::size_t depth_ = 0;
  // The elements and members of the trees' arrays and objects being read,
  // innermost last: each is moved into its container once, at its close.
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

namespace detail {
// The two readers behind `parse`: a direct one for plain documents, which
// gives nothing for what it leaves to the other, and the full one, which
// reads every document and words the errors.
std::optional<Value> parse_direct(std::string_view text);
Result<Value> parse_full(std::string_view text);
}  // namespace detail

// The value as a map reader sees it: in every object, a repeated key keeps
// its first place and takes its last value. Server replies are read this way
// before they are decoded into records.
Value collapse_repeated_keys(Value v);

// Appends the compact form of a value, or of a string as a JSON string.
void append_compact(std::string& out, const Value& v);
void append_string(std::string& out, std::string_view s);

// Two-space indented, members in their order, no final line break.
std::string write_indented(const Value& v);
// No white space, members in their order.
std::string write_compact(const Value& v);
// Two-space indented with the keys of every object in ascending byte order.
std::string write_sorted(const Value& v);

// --- Typed reading -------------------------------------------------------

Result<std::string> read_string(const Value& v);
Result<bool> read_bool(const Value& v);
Result<std::uint16_t> read_u16(const Value& v);
Result<std::uint32_t> read_u32(const Value& v);
Result<std::uint64_t> read_u64(const Value& v);
Result<std::int64_t> read_i64(const Value& v);
Result<__int128> read_i128(const Value& v);
// Any number, as a double.
Result<double> read_f64(const Value& v);

std::string kind_name(const Value& v);

// Reads a list whose elements all read with `read`.
template <typename T, typename F>
Result<std::vector<T>> read_list(const Value& v, F read) {
  if (!v.is_array()) return failf("invalid type: {}, expected a sequence", kind_name(v));
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const Value& e : v.as_array()) {
    auto r = read(e);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace tv::json
