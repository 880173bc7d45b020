#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "util/text.h"

namespace tv::json {

Value::Value(__int128 n) {
  if (n == 0) {
    v_ = Number{"0"};
    return;
  }
  bool neg = n < 0;
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(n + 1)) + 1 : static_cast<unsigned __int128>(n);
  std::string digits;
  while (u) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (neg) digits.push_back('-');
  v_ = Number{std::string(digits.rbegin(), digits.rend())};
}

Value Value::from_double(double d) {
  if (!std::isfinite(d)) return Value();
  std::string t = fmt::format("{}", d);
  if (t.find_first_of(".eE") == std::string::npos) t += ".0";
  return Value(Number{std::move(t)});
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  // A repeated key in a map: the later entry counts.
  for (auto it = o.rbegin(); it != o.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

void Value::set(std::string key, Value v) { as_object().emplace_back(std::move(key), std::move(v)); }

namespace {

constexpr std::size_t kMaxDepth = 512;

// The reader's message quotes the token it was reading ("last read: '…'",
// "parsing '…'"), which in a refused document can be a whole base64 payload:
// only its end, where the reading stopped, is kept.
std::string shorten_quoted_token(std::string message) {
  std::size_t begin = message.find('\'');
  if (begin == std::string::npos) return message;
  ++begin;
  std::size_t end = message.rfind("'; expected ");
  if (end == std::string::npos || end < begin) end = message.rfind('\'');
  if (end < begin) end = message.size();
  return message.substr(0, begin) + excerpt_tail(std::string_view(message).substr(begin, end - begin)) +
         message.substr(end);
}

// nlohmann's lexer takes a NUL byte for the end of the input wherever it
// meets one, so it reads a document that goes on after a NUL as if it ended
// there. When it accepted one, only white space lies between the value and
// the first NUL: that NUL is text after the value, refused in the words the
// parser uses for any other, quoting the NUL's line up to it.
std::string nul_after_value(std::string_view text, std::size_t nul) {
  const std::size_t line_start = text.rfind('\n', nul) + 1;  // npos + 1 is 0
  const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n') + 1;
  std::string quoted;
  for (char c : excerpt_tail(text.substr(line_start, nul - line_start))) {
    if (static_cast<unsigned char>(c) < 0x20)
      quoted += fmt::format("<U+{:04X}>", static_cast<unsigned char>(c));
    else
      quoted.push_back(c);
  }
  return fmt::format(
      "[json.exception.parse_error.101] parse error at line {}, column {}: syntax error while parsing value - "
      "invalid literal; last read: '{}<U+0000>'; expected end of input",
      line, nul - line_start + 1, quoted);
}

// Builds the tree from nlohmann's SAX events. Repeated keys are kept: a
// record refuses them (util/record.h), a map takes the later one.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(json::number_integer_t n) { return put(Value(Number{std::to_string(n)})); }
  bool number_unsigned(json::number_unsigned_t n) { return put(Value(Number{std::to_string(n)})); }
  bool number_float(json::number_float_t, const std::string& text) { return put(Value(Number{text})); }
  // Copied, not moved: the lexer then keeps its buffer for the next token
  // instead of growing a new one a byte at a time.
  bool string(std::string& s) { return put(Value(std::string(s))); }
  bool binary(json::binary_t&) { return fail_with("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Value(Object{})); }
  bool key(std::string& k) {
    stack_.back().key.assign(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value(Array{})); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_) error_ = shorten_quoted_token(ex.what());
    return false;
  }

  std::optional<std::string> error_;
  Value root_;

 private:
  struct Frame {
    Value value;
    std::string key;
  };

  bool fail_with(std::string text) {
    error_ = std::move(text);
    return false;
  }

  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_array())
      f.value.as_array().push_back(std::move(v));
    else
      f.value.set(std::move(f.key), std::move(v));
    return true;
  }

  bool open(Value v) {
    if (stack_.size() >= kMaxDepth) return fail_with("recursion limit exceeded");
    stack_.push_back(Frame{std::move(v), {}});
    return true;
  }

  bool close() {
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }

  std::vector<Frame> stack_;
};

}  // namespace

// --- Reading straight from the text ----------------------------------------
//
// Each string is taken in one piece and each array or object is built once
// at its final size, without an event per token: install indexes and
// manifests list tens of thousands of entries.

TextReader::TextReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
TextReader::~TextReader() = default;

bool TextReader::fail() {
  ok_ = false;
  return false;
}

void TextReader::skip_space() {
  while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

bool TextReader::value(Value& out) { return ok_ && (read_value(out, depth_) || fail()); }

bool TextReader::string(std::string& out) {
  if (!ok_) return false;
  skip_space();
  out.clear();
  return (p_ != end_ && *p_ == '"' && read_string(out)) || fail();
}

bool TextReader::null() {
  if (!ok_) return false;
  skip_space();
  if (end_ - p_ < 4 || std::string_view(p_, 4) != "null") return false;
  p_ += 4;
  return true;
}

bool TextReader::begin(char open) {
  if (!ok_) return false;
  skip_space();
  if (p_ == end_ || *p_ != open || ++depth_ >= kMaxDepth) return fail();
  ++p_;
  first_ = true;
  return true;
}

bool TextReader::next(char close) {
  if (!ok_) return false;
  skip_space();
  if (p_ == end_) return fail();
  if (*p_ == close) {
    ++p_;
    --depth_;
    first_ = false;  // the container just closed was an entry of the one around it
    return false;
  }
  if (!first_) {
    if (*p_ != ',') return fail();
    ++p_;
  }
  first_ = false;
  return true;
}

bool TextReader::begin_object() { return begin('{'); }
bool TextReader::begin_array() { return begin('['); }
bool TextReader::next_element() { return next(']'); }

bool TextReader::next_key(std::string& key) {
  if (!next('}')) return false;
  skip_space();
  key.clear();
  if (p_ == end_ || *p_ != '"' || !read_string(key)) return fail();
  skip_space();
  if (p_ == end_ || *p_ != ':') return fail();
  ++p_;
  return true;
}

bool TextReader::at_end() {
  skip_space();
  return ok_ && p_ == end_;
}

bool TextReader::read_value(Value& out, std::size_t depth) {
  skip_space();
  if (p_ == end_) return false;
  switch (*p_) {
    case '{': return read_object(out, depth + 1);
    case '[': return read_array(out, depth + 1);
    case '"': {
      std::string s;
      if (!read_string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case 't': return read_literal("true", Value(true), out);
    case 'f': return read_literal("false", Value(false), out);
    case 'n': return read_literal("null", Value(), out);
    default: return read_number(out);
  }
}

bool TextReader::read_literal(std::string_view word, Value v, Value& out) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
  p_ += word.size();
  out = std::move(v);
  return true;
}

bool TextReader::read_array(Value& out, std::size_t depth) {
  if (depth >= kMaxDepth) return false;
  ++p_;
  const std::size_t mark = items_.size();
  skip_space();
  if (p_ != end_ && *p_ == ']') {
    ++p_;
  } else {
    for (;;) {
      Value v;
      if (!read_value(v, depth)) return false;
      items_.push_back(std::move(v));
      skip_space();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == ']') break;
      if (c != ',') return false;
    }
  }
  Array a(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(mark)),
          std::make_move_iterator(items_.end()));
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(mark), items_.end());
  out = Value(std::move(a));
  return true;
}

bool TextReader::read_object(Value& out, std::size_t depth) {
  if (depth >= kMaxDepth) return false;
  ++p_;
  const std::size_t mark = members_.size();
  skip_space();
  if (p_ != end_ && *p_ == '}') {
    ++p_;
  } else {
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!read_string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      Value v;
      if (!read_value(v, depth)) return false;
      members_.emplace_back(std::move(key), std::move(v));
      skip_space();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') break;
      if (c != ',') return false;
    }
  }
  Object o(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(mark)),
           std::make_move_iterator(members_.end()));
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(mark), members_.end());
  out = Value(std::move(o));
  return true;
}

namespace {

// The length of the well-formed UTF-8 sequence of two to four bytes at p
// (before end), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const auto left = static_cast<std::size_t>(end - p);
  auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
  const unsigned char c = p[0];
  if (in(c, 0xC2, 0xDF)) return left >= 2 && in(p[1], 0x80, 0xBF) ? 2 : 0;
  if (in(c, 0xE0, 0xEF)) {
    if (left < 3) return 0;
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return in(p[1], lo, hi) && in(p[2], 0x80, 0xBF) ? 3 : 0;
  }
  if (in(c, 0xF0, 0xF4)) {
    if (left < 4) return 0;
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(p[1], lo, hi) && in(p[2], 0x80, 0xBF) && in(p[3], 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// The first byte in [p, end) that a string cannot take as it is: a quote, a
// backslash, a control character or the start of a multi-byte sequence.
// Eight bytes at a time: digests and base64 payloads are long runs of plain
// text.
const char* plain_run_end(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    // High bit set, below 0x20, or equal to '"' or '\\'.
    if ((x & kHigh) | ((x - kOnes * 0x20) & kHigh) | has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\')))
      break;
    p += 8;
  }
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++p;
  }
  return p;
}

}  // namespace

bool TextReader::read_string(std::string& out) {
  ++p_;
  const char* run = p_;
  for (;;) {
    p_ = plain_run_end(p_, end_);
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out.append(run, p_);
      ++p_;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      out.append(run, p_);
      if (end_ - p_ < 2) return false;
      switch (p_[1]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        default: return false;  // \u, with its surrogate pairs, is the full reader's
      }
      p_ += 2;
      run = p_;
      continue;
    }
    const std::size_t n =
        utf8_sequence(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
    if (n == 0) return false;
    p_ += n;
  }
}

bool TextReader::read_number(Value& out) {
  const char* start = p_;
  auto digits = [&] {
    const char* from = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != from;
  };
  if (*p_ == '-') ++p_;
  if (p_ == end_) return false;
  if (*p_ == '0')
    ++p_;
  else if (!digits())
    return false;
  bool integer = true;
  if (p_ != end_ && *p_ == '.') {
    integer = false;
    ++p_;
    if (!digits()) return false;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    integer = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digits()) return false;
  }
  const std::string_view text(start, static_cast<std::size_t>(p_ - start));
  // The full reader keeps an integer as the integer it read: "-0" is 0.
  if (text == "-0") {
    out = Value(Number{"0"});
    return true;
  }
  // Up to 18 digits an integer fits 64 bits and keeps its text. Past that
  // it may be read as a float, and the full reader refuses a float that is
  // not finite: left to it unless it plainly is finite.
  if (!integer || text.size() - (text[0] == '-') > 18) {
    double d = 0;
    auto [end, ec] = std::from_chars(start, p_, d);
    if (ec != std::errc() || end != p_ || !std::isfinite(d)) return false;
  }
  out = Value(Number{std::string(text)});
  return true;
}

namespace {

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Most text needs no escape: it goes out in runs, not a byte at a time
  // (an install index lists tens of thousands of paths and digests).
  auto plain = [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; };
  for (std::size_t i = 0; i < s.size();) {
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    i = run + 1;
    const unsigned char c = static_cast<unsigned char>(s[run]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: out += fmt::format("\\u{:04x}", c);  // the other control characters
    }
  }
  out.push_back('"');
}

enum class Form { Indented, Compact, Sorted };

void write_value(std::string& out, const Value& v, Form form, int depth) {
  const bool pretty = form != Form::Compact;
  auto newline = [&](int d) {
    if (!pretty) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Number: out += v.as_number().text; break;
    case Value::Kind::String: write_string(out, v.as_string()); break;
    case Value::Kind::Array: {
      const Array& a = v.as_array();
      out.push_back('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        newline(depth + 1);
        write_value(out, a[i], form, depth + 1);
      }
      if (!a.empty()) newline(depth);
      out.push_back(']');
      break;
    }
    case Value::Kind::Object: {
      auto member = [&](std::size_t i, const std::pair<std::string, Value>& m) {
        if (i) out.push_back(',');
        newline(depth + 1);
        write_string(out, m.first);
        out += pretty ? ": " : ":";
        write_value(out, m.second, form, depth + 1);
      };
      const Object& o = v.as_object();
      out.push_back('{');
      if (form == Form::Sorted) {
        std::vector<const std::pair<std::string, Value>*> members;
        for (const auto& m : o) members.push_back(&m);
        std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
        for (std::size_t i = 0; i < members.size(); ++i) member(i, *members[i]);
      } else {
        for (std::size_t i = 0; i < o.size(); ++i) member(i, o[i]);
      }
      if (!o.empty()) newline(depth);
      out.push_back('}');
      break;
    }
  }
}

std::string write(const Value& v, Form form) {
  std::string out;
  write_value(out, v, form, 0);
  return out;
}

bool is_integer_text(std::string_view t) {
  std::size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

template <typename T>
Result<T> read_integer(const Value& v, std::string_view name) {
  if (!v.is_number()) return failf("invalid type: {}, expected {}", kind_name(v), name);
  const std::string& t = v.as_number().text;
  if (!is_integer_text(t)) return failf("invalid type: floating point `{}`, expected {}", excerpt(t), name);
  T out{};
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size())
    return failf("invalid value: integer `{}`, expected {}", excerpt(t), name);
  return out;
}

}  // namespace

Result<Value> parse(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return fail("expected value at line 1 column 1 (byte-order mark)");
  if (auto v = detail::parse_direct(text)) return std::move(*v);
  return detail::parse_full(text);
}

namespace detail {

std::optional<Value> parse_direct(std::string_view text) {
  TextReader r(text);
  Value v;
  if (!r.value(v) || !r.at_end()) return std::nullopt;
  return v;
}

Result<Value> parse_full(std::string_view text) {
  TreeBuilder b;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return fail(b.error_.value_or("invalid JSON"));
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) return fail(nul_after_value(text, nul));
  return std::move(b.root_);
}

}  // namespace detail

Value collapse_repeated_keys(Value v) {
  if (v.is_array()) {
    for (Value& e : v.as_array()) e = collapse_repeated_keys(std::move(e));
  } else if (v.is_object()) {
    Object& in = v.as_object();
    Object out;
    out.reserve(in.size());
    // Where each key stands in `out`. A hash keeps a reply with many members
    // linear to read; the views stay valid, since the keys in `in` are copied,
    // never moved.
    std::unordered_map<std::string_view, std::size_t> at;
    at.reserve(in.size());
    for (auto& [k, member] : in) {
      auto [it, fresh] = at.try_emplace(k, out.size());
      if (fresh)
        out.emplace_back(k, collapse_repeated_keys(std::move(member)));
      else
        out[it->second].second = collapse_repeated_keys(std::move(member));
    }
    v = Value(std::move(out));
  }
  return v;
}

void append_compact(std::string& out, const Value& v) { write_value(out, v, Form::Compact, 0); }
void append_string(std::string& out, std::string_view s) { write_string(out, s); }

std::string write_indented(const Value& v) { return write(v, Form::Indented); }
std::string write_compact(const Value& v) { return write(v, Form::Compact); }
std::string write_sorted(const Value& v) { return write(v, Form::Sorted); }

std::string kind_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.as_bool());
    case Value::Kind::Number: return fmt::format("number `{}`", excerpt(v.as_number().text));
    case Value::Kind::String: return fmt::format("string {:?}", excerpt(v.as_string()));
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

Result<std::string> read_string(const Value& v) {
  if (!v.is_string()) return failf("invalid type: {}, expected a string", kind_name(v));
  return v.as_string();
}

Result<bool> read_bool(const Value& v) {
  if (!v.is_bool()) return failf("invalid type: {}, expected a boolean", kind_name(v));
  return v.as_bool();
}

Result<std::uint16_t> read_u16(const Value& v) { return read_integer<std::uint16_t>(v, "u16"); }
Result<std::uint32_t> read_u32(const Value& v) { return read_integer<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> read_u64(const Value& v) { return read_integer<std::uint64_t>(v, "u64"); }
Result<std::int64_t> read_i64(const Value& v) { return read_integer<std::int64_t>(v, "i64"); }

Result<__int128> read_i128(const Value& v) {
  if (!v.is_number()) return failf("invalid type: {}, expected i128", kind_name(v));
  const std::string& t = v.as_number().text;
  if (!is_integer_text(t)) return failf("invalid type: floating point `{}`, expected i128", excerpt(t));
  bool neg = t[0] == '-';
  // Accumulate as a negative number so that the minimum value fits.
  constexpr __int128 kMin = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  __int128 acc = 0;
  for (std::size_t i = neg ? 1 : 0; i < t.size(); ++i) {
    int d = t[i] - '0';
    if (acc < (kMin + d) / 10) return failf("invalid value: integer `{}`, expected i128", excerpt(t));
    acc = acc * 10 - d;
  }
  if (!neg) {
    if (acc == kMin) return failf("invalid value: integer `{}`, expected i128", excerpt(t));
    acc = -acc;
  }
  return acc;
}

Result<double> read_f64(const Value& v) {
  if (!v.is_number()) return failf("invalid type: {}, expected f64", kind_name(v));
  const std::string& t = v.as_number().text;
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || end != t.data() + t.size()) return failf("invalid number `{}`", excerpt(t));
  return d;
}

}  // namespace tv::json
