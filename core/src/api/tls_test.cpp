// The client trusts its own root set only, and checks the server's name.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "api/api_client.h"
#include "testing/test_support.h"
#include "util/handle.h"

namespace tv {
namespace {

using ::testing::HasSubstr;
using tv::testing::ScopedEnv;
using tv::testing::TempDir;

struct Pem {
  std::string cert, key;
};

std::string to_pem(auto write) {
  CHandle<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  write(bio.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A self-signed certificate for the given subject alternative name.
Pem self_signed(const char* alt_name) {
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

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pem_ = self_signed(alt_name_);
    tv::testing::write_file(dir_ / "cert.pem", pem_.cert);
    tv::testing::write_file(dir_ / "key.pem", pem_.key);
    server_ = std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").string().c_str(),
                                                   (dir_ / "key.pem").string().c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->Get("/v1/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"pong":true})", "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    server_->stop();
    thread_.join();
  }

  // A client that trusts `roots` instead of the built-in set when given.
  ApiClient client(const std::string& host, std::string roots = {}) const {
    auto http = HttpClient::create({.api_timeout = std::chrono::seconds(10),
                                    .stall_timeout = std::chrono::seconds(10),
                                    .root_certificates = std::move(roots)});
    return ApiClient{fmt::format("https://{}:{}", host, port_), std::nullopt, std::move(http),
                     Environment::production};
  }

  const char* alt_name_ = "IP:127.0.0.1";
  TempDir dir_;
  Pem pem_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(TlsTest, TrustedRootConnects) {
  ApiClient c = client("127.0.0.1", pem_.cert);
  auto r = call_api(c, HttpMethod::Get, "/ping");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::write_compact(*r), R"({"pong":true})");
}

TEST_F(TlsTest, SystemTrustSettingsAreNotConsulted) {
  // OpenSSL's default locations would trust the server; the built-in set does not.
  ScopedEnv file("SSL_CERT_FILE", (dir_ / "cert.pem").string());
  ScopedEnv folder("SSL_CERT_DIR", dir_.path().string());
  auto r = call_api(client("127.0.0.1"), HttpMethod::Get, "/ping");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Network));
  EXPECT_THAT(r.error().message(), HasSubstr("certificate"));
}

class OtherNameTlsTest : public TlsTest {
 protected:
  OtherNameTlsTest() { alt_name_ = "DNS:other.invalid"; }
};

TEST_F(OtherNameTlsTest, ServerNameIsChecked) {
  ApiClient c = client("127.0.0.1", pem_.cert);
  auto r = call_api(c, HttpMethod::Get, "/ping");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Network));
  EXPECT_THAT(r.error().message(), HasSubstr("subject name")) << r.error().message();
}

}  // namespace
}  // namespace tv
