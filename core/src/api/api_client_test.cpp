/*
 * Tests the API client and the HTTP client under it against a local TestServer: how a request is
 * formed, how each reply status and body becomes a value or an Api error, and how transport
 * failures, silence and oversized bodies become Network errors. Each test registers its handlers
 * first, calls start, and only then builds clients from srv.base(). Copies of an ApiClient share
 * one HttpClient, so the later tests count distinct client ports on the server to show that
 * connections are reused. The last test drives HttpClient directly to show that connections
 * outlive the threads that opened them.
 */
#include "api/api_client.h"

#include <atomic>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/records.h"
#include "config/build_config.h"
#include "testing/test_server.h"

namespace tv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestServer;
using testing::test_client;

// Both clients take the process-wide shared_http_client(), so their http pointers must be one
// object and not just equal settings.
TEST(ApiClientTest, CreateUsesBuiltInBasesAndSharesOnePool) {
  ApiClient prod = create_api_client(Environment::production, std::string("tok"), shared_http_client());
  ApiClient staging = create_api_client(Environment::staging, std::nullopt, shared_http_client());
  EXPECT_EQ(prod.base_url, build::kApiBaseProduction);
  EXPECT_EQ(staging.base_url, build::kApiBaseStaging);
  EXPECT_EQ(prod.token, "tok");
  EXPECT_EQ(staging.token, std::nullopt);
  EXPECT_EQ(prod.environment, Environment::production);
  EXPECT_EQ(staging.environment, Environment::staging);
  ASSERT_NE(prod.http, nullptr);
  EXPECT_EQ(prod.http, staging.http);
  // Both time-outs of the shared client are expected to be 30 s.
  EXPECT_EQ(prod.http->api_timeout(), std::chrono::seconds(30));
  EXPECT_EQ(prod.http->stall_timeout(), std::chrono::seconds(30));
}

TEST(ApiClientTest, SendsPathBearerUserAgentAndCompactBody) {
  // auth_count separates a missing Authorization header from an empty one, which a plain string
  // compare could not.
  struct Seen {
    std::string path, method, body, content_type, user_agent;
    std::size_t auth_count = 0;
    std::string auth;
  };
  // The handler runs on a server thread, so its writes to seen are made under m.
  std::mutex m;
  Seen seen;
  TestServer srv;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    seen = {req.path, req.method, req.body, req.get_header_value("Content-Type"),
            req.get_header_value("User-Agent"), req.get_header_value_count("Authorization"),
            req.get_header_value("Authorization")};
    res.set_content("{}", "application/json");
  };
  // The ".*" patterns send every GET and POST path to the one recorder, so the full path the
  // client built is what gets checked.
  srv.server.Get(".*", record);
  srv.server.Post(".*", record);
  srv.start();

  // Signed out: no Authorization header at all.
  ApiClient out = test_client(srv.base());
  ASSERT_TRUE(call_api(out, HttpMethod::Get, "/launcher/status"));
  // The call named "/launcher/status", and the server saw it with the "/v1" prefix that call_api
  // adds after the base.
  EXPECT_EQ(seen.path, "/v1/launcher/status");
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.auth_count, 0u);
  EXPECT_EQ(seen.user_agent, "ThornvaleLauncher/0.1.0");

  // Signed in: exactly one, with the token.
  ApiClient in = test_client(srv.base(), std::string("t0k3n"));
  // Keys are given as "b" then "a"; the expected text checks that insertion order is kept and that
  // the body has no whitespace.
  json::Value body = json::Value::object({{"b", 1}, {"a", json::Array{true, nullptr}}});
  ASSERT_TRUE(call_api(in, HttpMethod::Post, "/auth/signout", body));
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.auth_count, 1u);
  EXPECT_EQ(seen.auth, "Bearer t0k3n");
  EXPECT_EQ(seen.body, R"({"b":1,"a":[true,null]})");
  EXPECT_EQ(seen.content_type, "application/json");
}

// One server reply and its expected outcome; for an error row, value is the compact error body, or
// "null" when that body is not JSON.
struct ReplyCase {
  const char* name;
  int status;
  const char* content_type;
  const char* body;
  // Expected outcome of the raw form: a value, or an Api error.
  bool ok;
  const char* value;  // compact JSON of the reply value (ok) or of the error body
  const char* code;
  const char* message;
};

// Where the body gives no usable error object, code falls back to "error" and message to the
// generic text; numeric_code keeps its message but not its numeric code, while error_as_text and
// not_an_object lose both.
const ReplyCase kReplyCases[] = {
    {"empty_200", 200, "text/plain", "", true, "null", "", ""},
    {"html_200", 200, "text/html", "<html></html>", true, "null", "", ""},
    {"list_200", 200, "application/json", "[1,2]", true, "[1,2]", "", ""},
    {"empty_204", 204, "text/plain", "", true, "null", "", ""},
    // A reply is read as one JSON value first, so a repeated member counts once, with its later value.
    {"repeated_member_200", 200, "application/json", R"({"a":1,"a":2})", true, R"({"a":2})", "", ""},
    {"repeated_error_400", 400, "application/json",
     R"({"error":{"code":"x","message":"First."},"error":{"code":"y","message":"Later."}})", false,
     R"({"error":{"code":"y","message":"Later."}})", "y", "Later."},
    {"not_found", 404, "application/json", R"({"error":{"code":"not_found","message":"No such channel."}})",
     false, R"({"error":{"code":"not_found","message":"No such channel."}})", "not_found", "No such channel."},
    {"html_500", 500, "text/html", "<html><body>oops</body></html>", false, "null", "error",
     "Something went wrong on Thornvale's servers."},
    {"error_as_text", 400, "application/json", R"({"error":"bad"})", false, R"({"error":"bad"})", "error",
     "Something went wrong on Thornvale's servers."},
    {"numeric_code", 400, "application/json", R"({"error":{"code":7,"message":"Bad input."}})", false,
     R"({"error":{"code":7,"message":"Bad input."}})", "error", "Bad input."},
    {"not_an_object", 409, "application/json", "[\"error\"]", false, "[\"error\"]", "error",
     "Something went wrong on Thornvale's servers."},
    {"redirect_not_followed", 302, "text/plain", "", false, "null", "error",
     "Something went wrong on Thornvale's servers."},
};

// Gives gtest the case name for failure output in place of a byte dump.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyRulesTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyRulesTest, RawReply) {
  const ReplyCase& c = GetParam();
  TestServer srv;
  srv.server.Get("/v1/x", [&](const httplib::Request&, httplib::Response& res) {
    res.status = c.status;
    // With a Location header present, a client that followed redirects would hit an unregistered
    // path; expecting 302 shows none is followed.
    if (c.status == 302) res.set_header("Location", "/v1/elsewhere");
    res.set_content(c.body, c.content_type);
  });
  srv.start();
  auto r = call_api(test_client(srv.base(), std::string("tok")), HttpMethod::Get, "/x");
  if (c.ok) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::write_compact(*r), c.value);
    return;
  }
  ASSERT_FALSE(r);
  const Error& e = r.error();
  ASSERT_TRUE(e.is(ErrorKind::Api));
  const ApiFailure* f = e.api_failure();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->status, c.status);
  EXPECT_EQ(f->code, c.code);
  EXPECT_EQ(f->message, c.message);
  // A null body pointer means the reply was not JSON; it is printed as "null" to match the table.
  EXPECT_EQ(f->body ? json::write_compact(*f->body) : "null", c.value);
  // Shown as the server's message alone.
  EXPECT_EQ(format_api_error(e), c.message);
  // A single link means the Api error wraps no inner cause.
  EXPECT_EQ(e.chain().size(), 1u);
}

// Uses the case name as the test name suffix, e.g. RawReply/not_found.
INSTANTIATE_TEST_SUITE_P(Replies, ReplyRulesTest, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ApiClientTest, UndecodableSuccessIsNetworkError) {
  TestServer srv;
  srv.server.Get("/v1/launcher/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>not json</html>", "text/html");
  });
  srv.start();
  // The HTML body reads as a null raw value, read_status then fails to decode it, and
  // unexpected_reply turns that failure into a Network error.
  auto r = call_api(test_client(srv.base()), HttpMethod::Get, "/launcher/status", std::nullopt, read_status);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Network));
  EXPECT_EQ(r.error().message(),
            "can't reach Thornvale's servers: unexpected reply: invalid type: null, expected struct Status");
  EXPECT_EQ(format_api_error(r.error()), r.error().message());
  // The debug form holds the inner text without the prefix that the display message adds.
  EXPECT_EQ(debug_api_error(r.error()), R"(Network("unexpected reply: invalid type: null, expected struct Status"))");
}

// A reply body that runs on is cut off at 16 MiB, whatever its status and
// whether or not its length was announced; up to the cap it is read as ever.
TEST(ApiClientTest, ReplyLargerThan16MiBIsANetworkError) {
  // 16 << 20 is 16,777,216 bytes, the cap on a reply body.
  constexpr std::size_t kCap = 16 << 20;
  // A JSON text of exactly n bytes.
  auto text_of = [](std::size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; };
  TestServer srv;
  srv.server.Get("/v1/exact", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(text_of(kCap), "application/json");
  });
  srv.server.Get("/v1/one-more", [&](const httplib::Request&, httplib::Response& res) {
    // Even with a 500 status, a body one byte over the cap has to give a Network error and not an
    // Api error.
    res.status = 500;
    res.set_content(text_of(kCap + 1), "application/json");
  });
  // A status reply that does not end: a JSON array streamed without a
  // length, up to 64 MiB or until the client goes away.
  srv.server.Get("/v1/launcher/status", [](const httplib::Request&, httplib::Response& res) {
    // A chunked reply announces no length, so only the running count against the cap can stop it.
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      std::string piece(64 * 1024, '0');
      // Turns the piece into a run of "0," pairs, so pieces placed after "[" form array elements
      // and the final "0]" closes the array after the last comma.
      for (std::size_t i = 1; i < piece.size(); i += 2) piece[i] = ',';
      bool open = sink.write("[", 1);
      // The loop stops once a write fails, meaning the client has gone; the 64 MiB bound ends the
      // handler even if it never goes.
      for (std::size_t sent = 0; open && sent < (std::size_t{64} << 20); sent += piece.size())
        open = sink.write(piece.data(), piece.size());
      if (open) sink.write("0]", 2);
      sink.done();
      return true;
    });
  });
  srv.start();
  ApiClient client = test_client(srv.base());

  auto exact = call_api(client, HttpMethod::Get, "/exact");
  ASSERT_TRUE(exact) << exact.error().report();
  // The decoded string is two bytes shorter than the text because its quotes are dropped.
  EXPECT_EQ(exact->as_string().size(), kCap - 2);
  for (const char* path : {"/one-more", "/launcher/status"}) {
    auto r = call_api(client, HttpMethod::Get, path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().is(ErrorKind::Network)) << path;
    // The report equals the message, so no further cause is chained.
    EXPECT_EQ(r.error().report(), "can't reach Thornvale's servers: the reply was too large") << path;
  }
}

TEST(ApiClientTest, DebugFormNamesVariantAndFields) {
  ApiFailure f;
  f.status = 404;
  f.code = "not_found";
  // Inner quotes check that the debug form escapes the message.
  f.message = "No \"such\" channel.";
  f.body = std::make_shared<const json::Value>(json::Value::object({{"error", 1}}));
  EXPECT_EQ(debug_api_error(Error::api(f)),
            R"(Api { status: 404, code: "not_found", message: "No \"such\" channel.", body: {"error":1} })");
  f.body = nullptr;
  EXPECT_THAT(debug_api_error(Error::api(f)), HasSubstr("body: null }"));
}

TEST(ApiClientTest, SilentServerTimesOutAsNetworkError) {
  TestServer srv;
  // hang leaves the request without a reply, so only the client's 200 ms time-out can end the
  // call.
  srv.server.Get("/v1/launcher/status", [&](const httplib::Request&, httplib::Response&) { srv.hang(); });
  srv.start();
  ApiClient client = test_client(srv.base(), std::string("tok"), std::chrono::milliseconds(200));
  auto r = call_api(client, HttpMethod::Get, "/launcher/status");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Network));
  EXPECT_THAT(r.error().message(), StartsWith("can't reach Thornvale's servers: "));
  EXPECT_THAT(r.error().message(), HasSubstr("timed out"));
}

// Three bases fail in different ways: a refused connection, a URL that cannot be parsed, and a
// scheme outside the http and https that transfers allow; all must be Network errors.
TEST(ApiClientTest, TransportFailuresAreNetworkErrors) {
  // A port that was just bound and released: nothing listens there.
  int closed_port;
  {
    TestServer srv;
    srv.start();
    closed_port = srv.port();
  }
  for (std::string base : {fmt::format("http://127.0.0.1:{}", closed_port), std::string("http://[bad"),
                           std::string("ftp://127.0.0.1:1")}) {
    auto r = call_api(test_client(base), HttpMethod::Get, "/launcher/status");
    ASSERT_FALSE(r) << base;
    EXPECT_TRUE(r.error().is(ErrorKind::Network)) << base;
    EXPECT_THAT(r.error().message(), StartsWith("can't reach Thornvale's servers: ")) << base;
    // The message must carry some transport text after the prefix.
    EXPECT_GT(r.error().message().size(), std::string_view("can't reach Thornvale's servers: ").size());
  }
}

// Six calls through two copies landing on one remote port show that both copies used a single
// connection.
TEST(ApiClientTest, CopiesReuseOneConnection) {
  std::mutex m;
  std::set<int> client_ports;
  TestServer srv;
  srv.server.Get("/v1/ping", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    client_ports.insert(req.remote_port);
    res.set_content("{}", "application/json");
  });
  // Lifts the server's per-connection request limit so the server does not close the connection
  // between calls.
  srv.server.set_keep_alive_max_count(100);
  srv.start();
  ApiClient a = test_client(srv.base());
  ApiClient b = a;
  b.token = "other";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(call_api(a, HttpMethod::Get, "/ping"));
    ASSERT_TRUE(call_api(b, HttpMethod::Get, "/ping"));
  }
  EXPECT_EQ(client_ports.size(), 1u);
}

TEST(ApiClientTest, SafeFromManyThreadsAtOnce) {
  TestServer srv;
  // Eight server workers let all eight client threads be served at the same time.
  srv.server.new_task_queue = [] { return new httplib::ThreadPool(8); };
  srv.server.Get("/v1/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(fmt::format(R"({{"n":{}}})", req.get_param_value("n")), "application/json");
  });
  srv.start();
  ApiClient client = test_client(srv.base(), std::string("tok"));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      ApiClient mine = client;
      for (int i = 0; i < 25; ++i) {
        // Each request carries a distinct n, so a reply routed to the wrong caller would fail the
        // echo check.
        int n = t * 100 + i;
        auto r = call_api(mine, HttpMethod::Get, fmt::format("/echo?n={}", n));
        if (r && json::write_compact(*r) == fmt::format(R"({{"n":{}}})", n)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // All 200 calls must succeed with their own value.
  EXPECT_EQ(good.load(), 8 * 25);
}

// Transfers at the same time each have a connection (and a connection cache)
// of their own; once they end, their connections serve the transfers that
// come after, also on other threads.
TEST(HttpClientTest, ConnectionsOutliveTheirThreadsAndServeOneTransferAtATime) {
  constexpr int kAtOnce = 4;
  std::mutex m;
  std::vector<std::set<int>> ports(2);
  std::atomic<int> round{0};
  TestServer srv;
  srv.server.new_task_queue = [] { return new httplib::ThreadPool(2 * kAtOnce); };
  srv.server.set_keep_alive_max_count(100);
  // A long keep-alive stops the server from closing idle connections between the two rounds.
  srv.server.set_keep_alive_timeout(600);
  srv.server.Get("/object", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    ports[round.load()].insert(req.remote_port);
    res.set_content(std::string(100'000, 'x'), "application/octet-stream");
  });
  srv.start();
  auto http = HttpClient::create();

  for (int r = 0; r < 2; ++r) {
    round = r;
    std::latch all_open(kAtOnce);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kAtOnce; ++t) {
      threads.emplace_back([&] {
        // send returns once the head has arrived, with the body unread, so the transfer keeps its
        // lent multi handle.
        auto response = http->send({.url = srv.base() + "/object"});
        // Waiting comes before the failure check so that a failed send still arrives and cannot
        // leave the other threads blocked; once all four heads are in, four connections are open
        // together.
        all_open.arrive_and_wait();  // every head has come before any body is read
        if (!response) return;
        auto body = response->read_all();
        if (body && body->size() == 100'000) ++good;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), kAtOnce) << r;
  }
  EXPECT_EQ(ports[0].size(), std::size_t{kAtOnce});
  // Round two runs on new threads yet uses the same four ports, so connections stayed pooled after
  // their threads ended.
  EXPECT_EQ(ports[1], ports[0]);
}

}  // namespace
}  // namespace tv
