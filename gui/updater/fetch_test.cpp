// The self-update's transport: trust in the system's store, redirects.
#include "updater/fetch.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/test_server.h"
#include "platform/process.h"
#include "testing/test_support.h"

namespace tv::updater {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tv::testing::TempDir;
using platform::ProcessSpec;
using platform::spawn_process;
using platform::wait_process;

// A loopback HTTPS server whose certificate (for 127.0.0.1) is signed by
// nobody the system trusts.
class TlsServer {
 public:
  explicit TlsServer(const TempDir& dir) : cert_(dir / "cert.pem") {
    const auto key = dir / "key.pem";
    ProcessSpec spec{"openssl",
                     {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                      key.string(), "-out", cert_.string(), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                      "subjectAltName=IP:127.0.0.1"},
                     std::nullopt, std::nullopt, true};
    auto child = spawn_process(spec);
    // A wait that itself fails counts as a nonzero exit, so it is reported like a failed openssl
    // run.
    if (!child || wait_process(*child).value_or(1) != 0) throw std::runtime_error("openssl req failed");
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key.c_str());
    if (!server_->is_valid()) throw std::runtime_error("the test certificate was not accepted");
  }
  ~TlsServer() {
    // Stopping first makes the listen loop return; joining without it would block forever.
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::SSLServer& server() { return *server_; }
  void start() {
    // Binding before the thread starts fixes `port_`, so `base()` is right as soon as `start()`
    // returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // Waiting until the server runs keeps a test's first request from reaching a socket nobody
    // serves yet.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& cert() const { return cert_; }

 private:
  std::filesystem::path cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// A 1 MiB body bound and a 10-second whole-exchange timeout.
constexpr FetchLimits kLimits{1 << 20, std::chrono::milliseconds(10'000)};

TEST(Fetch, TrustsTheSystemStoreAndChecksTheCertificate) {
  TempDir dir;
  TlsServer tls(dir);
  tls.server().Get("/feed", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  tls.start();
  const std::string url = tls.base() + "/feed";

  // An unknown root is refused...
  auto r = fetch(url, "the launcher update feed", kLimits);
  // With no roots file, `fetch` relies on libcurl's default bundle, which holds no root for this
  // certificate, so the handshake fails as a transport error.
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("can't reach the launcher update feed " + url + ": "));
  EXPECT_THAT(r.error().message(), HasSubstr("certificate"));
  // ...and accepted once it is trusted.
  r = fetch(url, "the launcher update feed", kLimits, {tls.cert()});
  // The same server passes once `roots_file` names its own certificate.
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(*r, "{}");
}

TEST(Fetch, FollowsRedirectsButNeverFromHttpsToHttp) {
  TempDir dir;
  tv::testing::TestServer plain;
  plain.server.Get("/artefact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("bytes", "application/octet-stream");
  });
  plain.server.Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.base() + "/artefact");
  });
  plain.start();
  TlsServer tls(dir);
  // A URL starting with https limits redirects to https, so this hop to the plain server is
  // refused.
  tls.server().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.base() + "/artefact");
  });
  tls.start();

  auto r = fetch(plain.base() + "/moved", "the launcher update download", kLimits);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(*r, "bytes");

  const std::string url = tls.base() + "/moved";
  r = fetch(url, "the launcher update download", kLimits, {tls.cert()});
  // The refused hop surfaces as a transport failure, not as a status reply.
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("can't reach the launcher update download " + url + ": "));
}

}  // namespace
}  // namespace tv::updater
