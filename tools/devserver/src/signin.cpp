/*
 * Checks the parameters of the website's sign-in and the API's code exchange, and renders its
 * answer pages. The redirect check admits only a loopback callback URI, the challenge check only
 * the S256 shape, and pkce_matches ties a later verifier to that challenge through SHA-256.
 */
#include "signin.h"

#include <charconv>

#include "util/codec.h"
#include "util/sha256.h"

namespace tv::devserver {

bool is_loopback_callback(std::string_view uri) {
  constexpr std::string_view kHead = "http://127.0.0.1:";
  constexpr std::string_view kTail = "/callback";
  // The size test means a non-empty port lies between head and tail, so port.front() below always
  // has a character to read.
  if (!uri.starts_with(kHead) || !uri.ends_with(kTail) || uri.size() <= kHead.size() + kTail.size()) return false;
  const std::string_view port = uri.substr(kHead.size(), uri.size() - kHead.size() - kTail.size());
  // More than five digits or a leading zero is refused, so ":8080" passes while ":08080" and ":0"
  // fail; from_chars must then consume every character, so ":80a" fails too.
  if (port.size() > 5 || port.front() == '0') return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

namespace {
bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
}  // namespace

bool is_s256_challenge(std::string_view challenge) {
  // 43 base64url characters carry 258 bits, the unpadded text of a 32-byte digest;
  // base64url_decode must also accept the text.
  if (challenge.size() != 43) return false;
  for (char c : challenge) {
    if (!is_base64url_char(c)) return false;
  }
  return base64url_decode(challenge).has_value();
}

bool pkce_matches(std::string_view verifier, std::string_view challenge) {
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  for (char c : verifier) {
    if (!is_base64url_char(c) && c != '.' && c != '~') return false;
  }
  // The verifier's characters are hashed as given, and the base64url text of the digest must equal
  // the challenge exactly.
  return base64url_encode(sha256(as_bytes(verifier))) == challenge;
}

// Only the title passes through html_escape; body_html is appended as given.
std::string signin_page(std::string_view title, std::string_view body_html) {
  return "<!doctype html><meta charset=\"utf-8\"><title>Thornvale - Sign in</title>"
         "<body style=\"margin:0;display:grid;place-items:center;height:100vh;background:#0f1714;color:#efe6d2;"
         "font:18px Georgia,serif\"><div style=\"text-align:center;max-width:32em\">"
         "<p style=\"font:600 12px Arial;letter-spacing:.2em;color:#e0a84a\">THORNVALE</p>"
         "<h1 style=\"font-weight:600\">" +
         html_escape(title) + "</h1>" + std::string(body_html) + "</div></body>";
}

}  // namespace tv::devserver
