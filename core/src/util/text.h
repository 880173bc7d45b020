// Text conversions: strict UTF-8 decoding and checks, UTF-16 (the native text
// of the product platform and the credential vault's secret form) and white
// space by the Unicode definition.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

// Decodes the code point at `i` and advances `i` past it; none, with `i`
// unchanged, when the bytes there are not a well-formed sequence.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i);

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// None when the input is not well-formed.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
// None on an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// UTF-16 code units as little-endian bytes, no terminator.
std::vector<std::uint8_t> utf16_to_le_bytes(std::u16string_view text);
// None when the byte count is odd.
std::optional<std::u16string> utf16_from_le_bytes(std::span<const std::uint8_t> bytes);

// Whether the text holds a control character: below U+0020, or U+007F. Such
// text cannot go into an HTTP header, where a CR or LF starts a line of its
// own.
bool has_control_character(std::string_view text);

// Whether the two texts are equal when ASCII letters are compared without
// regard to case (as Windows compares file and variable names of ASCII).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// A short excerpt of a text quoted in an error: the text itself when it has
// at most `max` bytes, else its first bytes (never a part of a UTF-8
// sequence) and an ellipsis. A document quoted whole could be kilobytes of
// base64 and raw bytes.
inline constexpr std::size_t kExcerptBytes = 200;
std::string excerpt(std::string_view text, std::size_t max = kExcerptBytes);
// The same from the end: an ellipsis and the last bytes.
std::string excerpt_tail(std::string_view text, std::size_t max = kExcerptBytes);

// Whether a code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// Strips Unicode white space from both ends of well-formed UTF-8.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace tv
