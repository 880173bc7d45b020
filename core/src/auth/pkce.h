// PKCE values (S256) and the state guard of one browser sign-in.
#pragma once

#include <string>

namespace tv {

struct Pkce {
  // base64url of 48 random bytes: 64 characters.
  std::string verifier;
  // base64url of the SHA-256 of the verifier's text: 43 characters.
  std::string challenge;
  // base64url of 16 further random bytes: 22 characters. The callback must
  // bring it back unchanged, which ties the callback to this sign-in.
  std::string state;
};

// Fresh values from the operating system's random generator. A generator
// that cannot deliver stops the program: a predictable verifier or state
// would be worse than no sign-in.
Pkce make_pkce();

// The S256 challenge of a verifier.
std::string pkce_challenge(const std::string& verifier);

}  // namespace tv
