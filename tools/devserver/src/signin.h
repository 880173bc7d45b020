// The checks of the website's sign-in and the API's code exchange.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tv::devserver {

// Only a loopback callback of the launcher may receive a code:
// exactly "http://127.0.0.1:{port}/callback" with a port of 1 to 65535.
bool is_loopback_callback(std::string_view redirect_uri);

// A PKCE S256 challenge: 43 base64url characters (a SHA-256 digest).
bool is_s256_challenge(std::string_view challenge);

// True when `verifier` is a valid PKCE verifier (43 to 128 characters of
// letters, digits and "-._~") whose S256 form is `challenge`.
bool pkce_matches(std::string_view verifier, std::string_view challenge);

// The answer pages of the sign-in site; every inserted text is escaped.
std::string signin_page(std::string_view title, std::string_view body_html);

}  // namespace tv::devserver
