/*
 * Wraps an OpenSSL Ed25519 private key in Signer and produces minisign-format signatures with it.
 * A key is read from PEM text or a file. sign() and public_key() return raw 64- and 32-byte
 * values. minisign_sign hashes the data with BLAKE2b-512, signs the hash, then signs that
 * signature together with the trusted comment. Loading failures come back as Result errors, while
 * signing failures throw.
 */
#include "signing.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common.h"
#include "util/handle.h"

namespace tv::devserver {
namespace {

// Reports the oldest error in OpenSSL's queue, or a fixed text when the queue is empty.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<Signer> Signer::from_pem_text(std::string_view pem) {
  CHandle<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail(openssl_error());
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!raw) return fail(Error(openssl_error()).context("read the private key"));
  Signer s;
  // The key goes into the shared_ptr before the type check, so a key of another type is still
  // freed by EVP_PKEY_free when s is discarded.
  s.key_ = std::shared_ptr<EVP_PKEY>(raw, &EVP_PKEY_free);
  if (EVP_PKEY_id(raw) != EVP_PKEY_ED25519) return fail("the private key is not an Ed25519 key");
  return s;
}

Result<Signer> Signer::load_pem(const std::filesystem::path& path) {
  TV_ASSIGN(std::string text, read_whole_file(path));
  return with_context(from_pem_text(text), "signing key " + path.string());
}

Bytes Signer::sign(std::span<const std::uint8_t> message) const {
  // Ed25519 signs in one shot with no separate digest, so the digest argument of
  // EVP_DigestSignInit is null; any result length other than 64 counts as failure.
  Bytes sig(64);
  std::size_t len = sig.size();
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64) {
    throw std::runtime_error("Ed25519 signing failed: " + openssl_error());
  }
  return sig;
}

Bytes Signer::public_key() const {
  Bytes pub(32);
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len) != 1 || len != 32) {
    throw std::runtime_error("reading the public key failed: " + openssl_error());
  }
  return pub;
}

std::array<std::uint8_t, 64> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != 64) {
    throw std::runtime_error("BLAKE2b failed: " + openssl_error());
  }
  return out;
}

std::string minisign_sign(const Signer& signer, std::span<const std::uint8_t, 8> key_id,
                          std::span<const std::uint8_t> data, std::string_view trusted_comment) {
  // The data is prehashed and the 64-byte hash is signed; the line built below is the algorithm
  // tag "ED", then the 8-byte key id, then the signature.
  const auto hash = blake2b512(data);
  const Bytes sig = signer.sign(hash);
  Bytes line{'E', 'D'};
  line.insert(line.end(), key_id.begin(), key_id.end());
  line.insert(line.end(), sig.begin(), sig.end());
  // The global signature covers the first signature followed by the trusted comment's bytes, which
  // binds the comment to that signature.
  Bytes global(sig);
  global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
  const Bytes global_sig = signer.sign(global);
  return "untrusted comment: signature from thornvale-devserver secret key\n" + base64_encode(line) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64_encode(global_sig) + "\n";
}

Result<std::array<std::uint8_t, 8>> parse_key_id(std::string_view hex) {
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) hex.remove_suffix(1);
  if (hex.size() != 16) return fail("a minisign key id is 16 hexadecimal characters");
  std::array<std::uint8_t, 8> out{};
  // Each pair of characters becomes one byte with the high nibble first, in either letter case, so
  // "0A1b…" gives 0x0A, 0x1B and so on.
  for (std::size_t i = 0; i < 8; ++i) {
    unsigned v = 0;
    for (std::size_t j = 0; j < 2; ++j) {
      const char c = hex[2 * i + j];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return fail("a minisign key id is 16 hexadecimal characters");
    }
    out[i] = static_cast<std::uint8_t>(v);
  }
  return out;
}

}  // namespace tv::devserver
