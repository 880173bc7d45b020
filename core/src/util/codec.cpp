/*
 * Implements the base64, hex, HTML and form codecs. The two base64 forms share one encoder and one
 * decoder, which differ only in the alphabet and in whether "=" fill is written or required.
 * Decoding looks up each symbol in a 256-entry table built once per alphabet, where -1 marks a
 * byte outside it.
 */
#include "util/codec.h"

#include <array>

namespace tv {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Each full group of three bytes packs into 24 bits and leaves as four 6-bit symbols. "ab"
    // takes the tail path below instead: n = 0x616200 gives the symbols 24, 22 and 8, that is
    // "YWI", and then one "=".
    std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest) {
    std::uint32_t n = data[i] << 16;
    if (rest == 2) n |= data[i + 1] << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::array<int, 256> table_for(std::string_view alphabet) {
  std::array<int, 256> t;
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return t;
}

Result<Bytes> decode(std::string_view text, std::string_view alphabet, bool padded) {
  static const auto kStdTable = table_for(kStd);
  static const auto kUrlTable = table_for(kUrl);
  const auto& table = alphabet == kStd ? kStdTable : kUrlTable;
  std::size_t body = text.size();
  // With fill, the length must be a multiple of 4, and at most two trailing "=" are cut from the
  // body; any other "=" then fails as an unknown symbol. Without fill, a length of 1 mod 4 cannot
  // hold a whole byte.
  if (padded) {
    if (text.size() % 4 != 0) return fail("invalid base64 length");
    while (body > 0 && text.size() - body < 2 && text[body - 1] == '=') --body;
  } else if (text.size() % 4 == 1) {
    return fail("invalid base64 length");
  }
  Bytes out;
  out.reserve(body * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  // Bits gather in acc, and a byte leaves whenever 8 of them are there, so acc holds fewer than 8
  // bits between symbols.
  for (std::size_t i = 0; i < body; ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return failf("invalid base64 symbol at offset {}", i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Six or more leftover bits mean a lone final symbol. The leftover bits must be zero so that
  // each byte string has only one encoding: "YQ==" leaves 0 after "a", while "YR==" leaves 1 and
  // fails.
  if (bits >= 6) return fail("invalid base64 length");
  if (acc != 0) return fail("invalid base64: trailing bits are not zero");
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) { return encode(data, kStd, true); }
Result<Bytes> base64_decode(std::string_view text) { return decode(text, kStd, true); }
std::string base64url_encode(std::span<const std::uint8_t> data) { return encode(data, kUrl, false); }
Result<Bytes> base64url_decode(std::string_view text) { return decode(text, kUrl, false); }

std::string hex_encode(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

// Upper-case digits are refused, which matches hex_encode's lower-case output.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string form_encode_component(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Bytes are read unsigned so that those above 0x7f become %XX escapes; "~" is outside the kept
  // set and becomes %7E.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

std::string form_encode(std::span<const std::pair<std::string, std::string>> pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_encode_component(k);
    out.push_back('=');
    out += form_encode_component(v);
  }
  return out;
}

std::string form_decode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces between "&"s are skipped. A piece without "=" gives an empty value, and "=c"
    // gives an empty key.
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.emplace_back(form_decode_component(k), form_decode_component(v));
  }
  return out;
}

}  // namespace tv
