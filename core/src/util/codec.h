// Byte codecs: base64 (standard and url-safe), lowercase hex, and the
// application/x-www-form-urlencoded form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace tv {

using Bytes = std::vector<std::uint8_t>;

// Standard alphabet with "=" fill.
std::string base64_encode(std::span<const std::uint8_t> data);
// Standard alphabet; the "=" fill is required and the unused bits of the
// last symbol must be zero.
Result<Bytes> base64_decode(std::string_view text);

// Url-safe alphabet, no fill.
std::string base64url_encode(std::span<const std::uint8_t> data);
// Url-safe alphabet; no "=" is accepted and unused bits must be zero.
Result<Bytes> base64url_decode(std::string_view text);

std::string hex_encode(std::span<const std::uint8_t> data);
// True for exactly 64 lowercase hexadecimal characters.
bool is_sha256_hex(std::string_view text);

// Escapes & < > " ' for HTML text and attribute values.
std::string html_escape(std::string_view text);

// Form encoding: unreserved characters as they are, space as "+", every other
// byte as "%XX" (upper-case hex).
std::string form_encode_component(std::string_view text);
std::string form_encode(std::span<const std::pair<std::string, std::string>> pairs);
// Decodes "+" as space and "%XX"; a malformed escape is kept as it stands.
std::string form_decode_component(std::string_view text);
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace tv
