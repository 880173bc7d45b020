// One description per record of the fields it has in JSON: each field's key,
// the member that holds it, the kind of value it is and whether it must be
// there. The description drives both directions:
//
//  - reading takes an object (keys in any order, unknown keys skipped, a
//    field named twice an error) or an array (the values in field order,
//    trailing ones may be left out); a missing required field is an error,
//    an optional one keeps the member's default, and null reads as none for
//    a member that is a std::optional;
//  - writing gives an object with every field in field order, none as null.
//
//   constexpr auto kAccountFields = json::fields<StatusAccount>("StatusAccount",
//       json::required("id", &StatusAccount::id, json::text),
//       json::optional("displayName", &StatusAccount::displayName, json::text));
//   Result<StatusAccount> a = json::read_record(kAccountFields, value);
//   json::Value v = json::write_record(kAccountFields, *a);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace tv::json {

// --- Kinds: how one JSON value reads into a T and is written from one -------

template <typename T>
struct Kind {
  using Type = T;
  Result<T> (*read)(const Value&);
  Value (*write)(const T&);
  // Reading straight from the text (read_record_text below), for kinds that
  // have a way; the others read the value as a tree first. False when the
  // text is not such a value: the tree reading then says why.
  bool (*read_text)(TextReader&, T&) = nullptr;
  // Writing the compact text straight from the value (write_record_text
  // below), for kinds that have a way; the others write through a tree.
  void (*write_text)(std::string&, const T&) = nullptr;
};

inline constexpr Kind<std::string> text{read_string, [](const std::string& s) { return Value(s); },
                                        [](TextReader& r, std::string& out) { return r.string(out); },
                                        [](std::string& out, const std::string& s) { append_string(out, s); }};
inline constexpr Kind<bool> boolean{read_bool, [](const bool& b) { return Value(b); }};
inline constexpr Kind<std::uint16_t> u16{read_u16, [](const std::uint16_t& n) { return Value(unsigned{n}); }};
inline constexpr Kind<std::uint32_t> u32{read_u32, [](const std::uint32_t& n) { return Value(n); }};
inline constexpr Kind<std::uint64_t> u64{read_u64, [](const std::uint64_t& n) { return Value(n); }};
inline constexpr Kind<std::int64_t> i64{read_i64, [](const std::int64_t& n) { return Value(n); }};
inline constexpr Kind<__int128> i128{read_i128, [](const __int128& n) { return Value(n); }};
// Written in its shortest round-trip form; not finite is written as null.
inline constexpr Kind<double> f64{read_f64, [](const double& d) { return Value::from_double(d); }};

// A JSON array whose elements are all of one kind.
template <typename K>
struct ListOf {
  using Type = std::vector<typename K::Type>;
  K element;

  Result<Type> read(const Value& v) const {
    return read_list<typename K::Type>(v, [this](const Value& e) { return element.read(e); });
  }
  Value write(const Type& list) const {
    Array out;
    out.reserve(list.size());
    for (const auto& e : list) out.push_back(element.write(e));
    return Value(std::move(out));
  }
};

template <typename K>
constexpr ListOf<K> list_of(K element) {
  return ListOf<K>{element};
}

// --- Fields and records ------------------------------------------------------

enum class Presence { Required, Optional };

template <typename R, typename M, typename K>
struct Field {
  using Record = R;
  std::string_view key;
  M R::*member;
  K kind;
  Presence presence;
};

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The member holds the kind's value, or a std::optional of it.
template <typename M, typename K>
constexpr bool kFits = std::is_same_v<M, typename K::Type> || std::is_same_v<M, std::optional<typename K::Type>>;
}  // namespace detail

template <typename R, typename M, typename K>
constexpr Field<R, M, K> required(std::string_view key, M R::*member, K kind) {
  static_assert(detail::kFits<M, K>, "the member does not hold this kind of value");
  return {key, member, kind, Presence::Required};
}

template <typename R, typename M, typename K>
constexpr Field<R, M, K> optional(std::string_view key, M R::*member, K kind) {
  static_assert(detail::kFits<M, K>, "the member does not hold this kind of value");
  return {key, member, kind, Presence::Optional};
}

template <typename R, typename... F>
struct Fields {
  std::string_view name;  // the record's name in error texts
  std::tuple<F...> fields;
};

template <typename R, typename... F>
constexpr Fields<R, F...> fields(std::string_view name, F... f) {
  static_assert((std::is_same_v<typename F::Record, R> && ...), "every field must belong to the record");
  return Fields<R, F...>{name, std::tuple<F...>{f...}};
}

// Calls `fn` with each field in field order.
template <typename R, typename... F, typename Fn>
constexpr void visit_fields(const Fields<R, F...>& spec, Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, spec.fields);
}

template <typename R, typename... F>
constexpr std::array<std::string_view, sizeof...(F)> field_keys(const Fields<R, F...>& spec) {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(F)>{f.key...}; },
                    spec.fields);
}

namespace detail {

// Finds the value of each field in an object or an array and keeps the first
// error; its texts name the field and the record.
class RecordReader {
 public:
  RecordReader(const Value& v, std::span<const std::string_view> keys, std::string_view record);

  template <typename T, typename K>
  void field(std::size_t i, T& out, const K& kind, Presence presence) {
    if (error_) return;
    const Value* v = slot(i);
    if (!v) {
      if (presence == Presence::Required) set_error(fmt::format("missing field `{}`", keys_[i]));
      return;
    }
    if constexpr (IsOptional<T>::value) {
      if (v->is_null()) {
        out.reset();
        return;
      }
    }
    auto r = kind.read(*v);
    if (!r) return set_field_error(i, r.error());
    out = std::move(*r);
  }

  Result<void> finish() const;

 private:
  const Value* slot(std::size_t i) const;
  void set_error(std::string text);
  void set_field_error(std::size_t i, const Error& e);

  const Value& value_;
  std::span<const std::string_view> keys_;
  std::string_view record_;
  std::optional<std::string> error_;
};

template <typename T, typename K>
Value write_member(const K& kind, const T& member) {
  if constexpr (IsOptional<T>::value)
    return member ? kind.write(*member) : Value();
  else
    return kind.write(member);
}

}  // namespace detail

// Reads the record into a default-made R (absent optional fields keep R's
// defaults).
template <typename R, typename... F>
Result<R> read_record(const Fields<R, F...>& spec, const Value& v) {
  const auto keys = field_keys(spec);
  detail::RecordReader reader(v, keys, spec.name);
  R out{};
  std::size_t i = 0;
  visit_fields(spec, [&](const auto& f) { reader.field(i++, out.*(f.member), f.kind, f.presence); });
  TV_TRY(reader.finish());
  return out;
}

template <typename R, typename... F>
Value write_record(const Fields<R, F...>& spec, const R& record) {
  Object out;
  out.reserve(sizeof...(F));
  visit_fields(spec, [&](const auto& f) {
    out.emplace_back(std::string(f.key), detail::write_member(f.kind, record.*(f.member)));
  });
  return Value(std::move(out));
}

// A record as the kind of a field: a nested object (or array).
template <typename R, typename... F>
struct RecordKind {
  using Type = R;
  const Fields<R, F...>* spec;

  Result<R> read(const Value& v) const { return read_record(*spec, v); }
  Value write(const R& r) const { return write_record(*spec, r); }
};

template <typename R, typename... F>
constexpr RecordKind<R, F...> record_of(const Fields<R, F...>& spec) {
  return RecordKind<R, F...>{&spec};
}

// --- Reading straight from the text -----------------------------------------
//
// A record of tens of thousands of entries (an install index, a manifest)
// reads several times faster from its text than through a tree. The text
// reading takes the record in its object form and gives up (false) at
// anything the tree reading would refuse or that it leaves to it: the array
// form, a field named twice, a missing field, a value of the wrong kind.
// read_record_from_text then reads the text through the tree, which gives
// the same record or says what is wrong.

template <typename R, typename... F>
bool read_record_text(const Fields<R, F...>& spec, TextReader& r, R& out);

namespace detail {

template <typename T>
bool read_text(const Kind<T>& kind, TextReader& r, T& out);
template <typename K>
bool read_text(const ListOf<K>& kind, TextReader& r, typename ListOf<K>::Type& out);
template <typename R, typename... F>
bool read_text(const RecordKind<R, F...>& kind, TextReader& r, R& out);

template <typename T>
bool read_text(const Kind<T>& kind, TextReader& r, T& out) {
  if (kind.read_text) return kind.read_text(r, out);
  Value v;
  if (!r.value(v)) return false;
  auto read = kind.read(v);
  if (!read) return false;
  out = std::move(*read);
  return true;
}

template <typename K>
bool read_text(const ListOf<K>& kind, TextReader& r, typename ListOf<K>::Type& out) {
  out.clear();
  if (!r.begin_array()) return false;
  while (r.next_element()) {
    if (!read_text(kind.element, r, out.emplace_back())) return false;
  }
  return r.ok();
}

template <typename R, typename... F>
bool read_text(const RecordKind<R, F...>& kind, TextReader& r, R& out) {
  out = R{};
  return read_record_text(*kind.spec, r, out);
}

template <typename T, typename K>
bool read_member_text(const K& kind, TextReader& r, T& member) {
  if constexpr (IsOptional<T>::value) {
    if (r.null()) {
      member.reset();
      return true;
    }
    return read_text(kind, r, member.emplace());
  } else {
    return read_text(kind, r, member);
  }
}

}  // namespace detail

template <typename R, typename... F>
bool read_record_text(const Fields<R, F...>& spec, TextReader& r, R& out) {
  const auto keys = field_keys(spec);
  std::array<bool, sizeof...(F)> seen{};
  if (!r.begin_object()) return false;
  std::string key;
  while (r.next_key(key)) {
    std::size_t i = 0;
    while (i < keys.size() && keys[i] != key) ++i;
    if (i == keys.size()) {
      Value skipped;  // an unknown field, skipped as the tree reading skips it
      if (!r.value(skipped)) return false;
      continue;
    }
    if (seen[i]) return false;
    seen[i] = true;
    bool read = false;
    std::size_t j = 0;
    visit_fields(spec, [&](const auto& f) {
      if (j++ == i) read = detail::read_member_text(f.kind, r, out.*(f.member));
    });
    if (!read) return false;
  }
  if (!r.ok()) return false;
  std::size_t j = 0;
  bool complete = true;
  visit_fields(spec, [&](const auto& f) {
    const bool there = seen[j++];
    complete = complete && (there || f.presence == Presence::Optional);
  });
  return complete;
}

// --- Writing straight to the text --------------------------------------------
//
// The compact text of write_record's tree, without the tree: an install
// index or a swap journal is megabytes of it.

template <typename R, typename... F>
void write_record_text(const Fields<R, F...>& spec, std::string& out, const R& record);

namespace detail {

template <typename T>
void write_text(const Kind<T>& kind, std::string& out, const T& v);
template <typename K>
void write_text(const ListOf<K>& kind, std::string& out, const typename ListOf<K>::Type& list);
template <typename R, typename... F>
void write_text(const RecordKind<R, F...>& kind, std::string& out, const R& r);

template <typename T>
void write_text(const Kind<T>& kind, std::string& out, const T& v) {
  if (kind.write_text)
    kind.write_text(out, v);
  else
    append_compact(out, kind.write(v));
}

template <typename K>
void write_text(const ListOf<K>& kind, std::string& out, const typename ListOf<K>::Type& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    write_text(kind.element, out, list[i]);
  }
  out.push_back(']');
}

template <typename R, typename... F>
void write_text(const RecordKind<R, F...>& kind, std::string& out, const R& r) {
  write_record_text(*kind.spec, out, r);
}

}  // namespace detail

template <typename R, typename... F>
void write_record_text(const Fields<R, F...>& spec, std::string& out, const R& record) {
  out.push_back('{');
  bool first = true;
  visit_fields(spec, [&](const auto& f) {
    if (!first) out.push_back(',');
    first = false;
    append_string(out, f.key);
    out.push_back(':');
    const auto& member = record.*(f.member);
    if constexpr (detail::IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
      if (member)
        detail::write_text(f.kind, out, *member);
      else
        out += "null";
    } else {
      detail::write_text(f.kind, out, member);
    }
  });
  out.push_back('}');
}

// write_compact(write_record(spec, record)), byte for byte.
template <typename R, typename... F>
std::string write_record_compact(const Fields<R, F...>& spec, const R& record) {
  std::string out;
  write_record_text(spec, out, record);
  return out;
}

// The record from a JSON text, read straight from the text when it can be
// and through the tree otherwise.
template <typename R, typename... F>
Result<R> read_record_from_text(const Fields<R, F...>& spec, std::string_view text) {
  {
    TextReader r(text);
    R out{};
    if (read_record_text(spec, r, out) && r.at_end()) return out;
  }
  TV_ASSIGN(Value v, parse(text));
  return read_record(spec, v);
}

}  // namespace tv::json
