// Signed manifests for tests: an Ed25519 key that signs as the content server
// does, either made fresh or the reference server's development key, which
// the dev build trusts.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "install/manifest.h"
#include "testing/test_support.h"
#include "util/codec.h"
#include "util/handle.h"

namespace tv::testing {

class Signer {
 public:
  // A fresh key pair.
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}

  // The development manifest key of tools/devserver/keys.
  static Signer development_key() {
    std::string pem = read_file(source_dir() / "tools" / "devserver" / "keys" / "manifest-dev.pem");
    CHandle<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Signer s;
    s.key_.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!s.key_) throw std::runtime_error("cannot read the development manifest key");
    return s;
  }

  // Standard base64 of the raw public key, as the launcher's key setting.
  std::string public_key() const {
    std::uint8_t raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &len);
    return base64_encode(std::span<const std::uint8_t>(raw, len));
  }

  Bytes sign(std::string_view message) const {
    CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    Bytes sig(64);
    std::size_t len = sig.size();
    EVP_DigestSign(ctx.get(), sig.data(), &len, as_bytes(message).data(), message.size());
    sig.resize(len);
    return sig;
  }

  // The envelope of a payload, its text signed.
  Envelope envelope(std::string_view payload_json) const {
    Envelope e{std::string(kEnvelopeFormat), "dev", base64url_encode(as_bytes(payload_json)), ""};
    e.sig = base64url_encode(sign(e.payload));
    return e;
  }

 private:
  CHandle<EVP_PKEY, EVP_PKEY_free> key_;
};

}  // namespace tv::testing
