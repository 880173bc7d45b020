/*
 * Checks the shape of a JSON value once, when the reader is made, and then hands out each field's
 * value: by position for an array, by key for an object. Every failure goes through set_error,
 * which keeps only the first text, so finish reports the earliest problem.
 */
#include "util/record.h"

#include <algorithm>

namespace tv::json::detail {

RecordReader::RecordReader(const Value& v, std::span<const std::string_view> keys, std::string_view record)
    : value_(v), keys_(keys), record_(record) {
  if (v.is_array()) {
    if (v.as_array().size() > keys_.size())
      set_error(fmt::format("invalid length {}, expected struct {} with {} elements", v.as_array().size(),
                            record_, keys_.size()));
  } else if (v.is_object()) {
    for (std::string_view key : keys_) {
      // Counts only the record's own keys, so an unknown key given twice is not an error.
      auto n = std::count_if(v.as_object().begin(), v.as_object().end(),
                             [&](const auto& m) { return m.first == key; });
      if (n > 1) {
        set_error(fmt::format("duplicate field `{}`", key));
        break;
      }
    }
  } else {
    set_error(fmt::format("invalid type: {}, expected struct {}", kind_name(v), record_));
  }
}

const Value* RecordReader::slot(std::size_t i) const {
  if (value_.is_array()) {
    const Array& a = value_.as_array();
    // A short array leaves its trailing fields without a value; null here makes field treat them
    // as missing.
    return i < a.size() ? &a[i] : nullptr;
  }
  return value_.find(keys_[i]);
}

void RecordReader::set_error(std::string text) {
  if (!error_) error_ = std::move(text);
}

void RecordReader::set_field_error(std::size_t i, const Error& e) {
  set_error(fmt::format("{} (field `{}` of {})", e.message(), keys_[i], record_));
}

Result<void> RecordReader::finish() const {
  if (error_) return fail(*error_);
  return {};
}

}  // namespace tv::json::detail
