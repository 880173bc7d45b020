/*
 * Makes the PKCE verifier and state from OpenSSL random bytes, each written as base64url, and
 * derives the S256 challenge as the base64url of the SHA-256 of the verifier's text.
 */
#include "auth/pkce.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

#include "util/codec.h"
#include "util/sha256.h"

namespace tv {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> out{};
  // RAND_bytes returns 1 only on success; any other result aborts rather than hand out weak
  // values.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("the system random generator failed\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace

std::string pkce_challenge(const std::string& verifier) {
  auto digest = sha256(as_bytes(verifier));
  return base64url_encode(digest);
}

Pkce make_pkce() {
  Pkce p;
  p.verifier = base64url_encode(random_bytes<48>());
  p.challenge = pkce_challenge(p.verifier);
  p.state = base64url_encode(random_bytes<16>());
  return p;
}

}  // namespace tv
