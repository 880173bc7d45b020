// The client trusts its own root set only, and checks the server's name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_client.h"
#include "testing/test_support.h"
#include "testing/tls.h"

namespace tv {
namespace {

using ::testing::HasSubstr;
using tv::testing::ScopedEnv;
using tv::testing::TempDir;

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testing::TlsServer>(alt_name_);
    server_->server->Get("/v1/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"pong":true})", "application/json");
    });
    server_->start();
  }

  // A client that trusts `roots` instead of the built-in set when given.
  ApiClient client(const std::string& host, std::string roots = {}) const {
    return testing::test_client_trusting(server_->base(host), std::move(roots));
  }

  const char* alt_name_ = "IP:127.0.0.1";
  std::unique_ptr<testing::TlsServer> server_;
};

TEST_F(TlsTest, TrustedRootConnects) {
  ApiClient c = client("127.0.0.1", server_->pem.cert);
  auto r = call_api(c, HttpMethod::Get, "/ping");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::write_compact(*r), R"({"pong":true})");
}

TEST_F(TlsTest, SystemTrustSettingsAreNotConsulted) {
  // OpenSSL's default locations would trust the server; the built-in set does not.
  TempDir dir;
  tv::testing::write_file(dir / "cert.pem", server_->pem.cert);
  ScopedEnv file("SSL_CERT_FILE", (dir / "cert.pem").string());
  ScopedEnv folder("SSL_CERT_DIR", dir.path().string());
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
  ApiClient c = client("127.0.0.1", server_->pem.cert);
  auto r = call_api(c, HttpMethod::Get, "/ping");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Network));
  EXPECT_THAT(r.error().message(), HasSubstr("subject name")) << r.error().message();
}

}  // namespace
}  // namespace tv
