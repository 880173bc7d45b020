/*
 * Computes SHA-256 digests with OpenSSL's EVP interface, either in steps through Sha256 (update
 * any number of times, then finish) or in one call through sha256. Sha256 keeps its digest context
 * behind Impl, so moving a Sha256 moves only the pointer.
 */
#include "util/sha256.h"

#include <stdexcept>

#include <openssl/evp.h>

#include "util/codec.h"
#include "util/handle.h"

namespace tv {

struct Sha256::Impl {
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // Construction throws rather than leave an object whose context cannot hash.
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 unavailable");
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size());
}
void Sha256::update(std::string_view data) { EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()); }

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &n);
  // Restarts the context, so the same object can hash a new message after finish.
  EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr);
  return out;
}

std::string Sha256::finish_hex() {
  auto d = finish();
  return hex_encode(d);
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return hex_encode(sha256(data)); }
std::string sha256_hex(std::string_view data) { return sha256_hex(as_bytes(data)); }

}  // namespace tv
