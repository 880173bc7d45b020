// Certificates made in the test and an HTTPS server that presents one, for
// the tests of what the client trusts over TLS. The server exists only where
// the test server speaks TLS: not in the Windows build, whose cpp-httplib is
// built without OpenSSL.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/core.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "api/api_client.h"
#include "testing/test_support.h"
#include "util/handle.h"

namespace tv::testing {

struct Pem {
  std::string cert, key;
};

inline std::string to_pem(auto write) {
  CHandle<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  write(bio.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A self-signed certificate for the given subject alternative name
// ("IP:127.0.0.1", "DNS:other.invalid").
inline Pem self_signed(const char* alt_name) {
  CHandle<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  CHandle<X509, X509_free> x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                             -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, alt_name);
  X509_add_ext(x.get(), san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x.get(), key.get(), EVP_sha256());
  return {to_pem([&](BIO* b) { PEM_write_bio_X509(b, x.get()); }),
          to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

// A client of its own like test_client's, trusting the PEM certificates
// `roots` instead of the built-in set when they are given.
inline ApiClient test_client_trusting(const std::string& base, std::string roots) {
  constexpr std::chrono::milliseconds kTimeout{10'000};
  auto http = HttpClient::create({.api_timeout = kTimeout, .stall_timeout = kTimeout, .root_certificates = std::move(roots)});
  return ApiClient{base, std::nullopt, std::move(http), Environment::production};
}

// The ways a server is refused over TLS that the tests set up: a certificate
// from an authority the client does not trust, and a trusted one for another
// name. `cause` is part of the HTTP client's text for the refusal.
struct TlsRefusal {
  const char* name;
  const char* alt_name;
  bool trusted;
  const char* cause;
};
inline constexpr TlsRefusal kTlsRefusals[] = {
    {"another authority", "IP:127.0.0.1", false, "certificate"},
    {"a wrong name", "DNS:other.invalid", true, "subject name"},
};

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// An HTTPS server on an ephemeral loopback port under a new self-signed
// certificate for `alt_name`. Add the handlers to `server`, then start().
class TlsServer {
 public:
  explicit TlsServer(const char* alt_name) : pem(self_signed(alt_name)) {
    write_file(dir_ / "cert.pem", pem.cert);
    write_file(dir_ / "key.pem", pem.key);
    server = std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").string().c_str(),
                                                  (dir_ / "key.pem").string().c_str());
  }
  ~TlsServer() {
    if (thread_.joinable()) {
      server->stop();
      thread_.join();
    }
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  void start() {
    // An invalid server would never report that it runs.
    if (!server->is_valid()) throw std::runtime_error("the TLS test server did not take its certificate");
    port_ = server->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::yield();
  }

  int port() const { return port_; }
  std::string base(std::string_view host = "127.0.0.1") const { return fmt::format("https://{}:{}", host, port_); }

  const Pem pem;
  std::unique_ptr<httplib::SSLServer> server;

 private:
  TempDir dir_;
  int port_ = 0;
  std::thread thread_;
};
#endif

}  // namespace tv::testing
