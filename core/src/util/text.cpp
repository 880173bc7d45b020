/*
 * Strict UTF-8 handling built on decode_utf8, which checks and decodes one code point at a time.
 * The validity check, the UTF-8 to UTF-16 conversion and the white-space trim all use it. The
 * UTF-16 conversions pack and unpack surrogate pairs, and the byte helpers lay units out
 * little-endian. Excerpts cut only at UTF-8 sequence boundaries.
 */
#include "util/text.h"

#include <algorithm>

namespace tv {

// Precondition: i < s.size(), since s[i] is read unchecked. The lead byte sets the length, the
// payload bits and the least code point that length may carry. Example: C3 A9 gives cp 0x03, then
// (0x03<<6)|0x29 = 0xE9, so é is returned and i grows by 2.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  // C0 and C1 are left out because any two-byte form they start is overlong.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Comparing the remaining size cannot overflow, and a sequence cut off by the end fails before
  // any byte past the end is read.
  if (s.size() - i < len) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 AF decodes to 0x2F, below 0x800), F4 90 80 80 and above (past
  // 0x10FFFF), and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  // i moves only on success, so on failure it still marks the bad sequence.
  i += len;
  return cp;
}

namespace {

// Callers pass only scalar values up to 0x10FFFF that are not surrogates, so no range check is
// made here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (!decode_utf8(text, i)) return false;
  return true;
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // A UTF-8 byte count is never less than the UTF-16 unit count, so this reserve is always enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto cp = decode_utf8(text, i);
    if (!cp) return std::nullopt;
    if (*cp < 0x10000) {
      out.push_back(static_cast<char16_t>(*cp));
    } else {
      // U+1F600 gives v = 0xF600, high unit 0xD800+0x3D = 0xD83D, low unit 0xDC00+0x200 = 0xDE00.
      char32_t v = *cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    // A high surrogate must be followed by a low one. The pair is consumed together, and a lone
    // low surrogate fails below.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 == text.size()) return std::nullopt;
      char32_t low = text[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, u);
  }
  return out;
}

// Low byte first: "A€" becomes 41 00 AC 20.
std::vector<std::uint8_t> utf16_to_le_bytes(std::u16string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 2);
  for (char16_t u : text) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

std::optional<std::u16string> utf16_from_le_bytes(std::span<const std::uint8_t> bytes) {
  // An empty span gives an empty string, not none.
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2)
    out.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return out;
}

// Bytes 0x80 and above never count, so C1 controls such as U+0085 (C2 85) pass.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// The size check comes first, which keeps the three-iterator std::equal in bounds. Only A-Z fold,
// so '@' and '`' stay apart.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000 to U+200A, up to the hair space. U+200B (zero-width space) is not white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Returns a view into text, so it is valid only while text is. begin stays at text.size() until a
// non-space code point is found; end is the byte just after the last one. A bad byte is skipped
// one at a time and counts as non-space, so it is kept.
std::string_view trim_unicode_white_space(std::string_view text) {
  // Find the first and last code points that are not white space.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    auto cp = decode_utf8(text, i);
    if (!cp) {
      i = at + 1;  // not expected for well-formed input; keep the byte
      cp = U'\uFFFD';
    }
    if (!is_unicode_white_space(*cp)) {
      if (begin == text.size()) begin = at;
      end = i;
    }
  }
  if (begin == text.size()) return {};
  return text.substr(begin, end - begin);
}

namespace {
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::string excerpt(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  while (end > 0 && is_continuation(text[end])) --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

std::string excerpt_tail(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t begin = text.size() - max;
  while (begin < text.size() && is_continuation(text[begin])) ++begin;
  return "\u2026" + std::string(text.substr(begin));
}

}  // namespace tv
