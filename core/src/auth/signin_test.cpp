/*
 * Tests the sign-in pieces byte for byte and the whole flow against a loopback listener.
 * SignInFlow's open_page hook records the opened URL and starts a thread that plays the browser.
 * The test server answers the token exchange and records its body and Authorization header.
 * reply_status_ and reply_body_ set what the exchange returns.
 */
#include "auth/signin.h"

#include <atomic>
#include <functional>
#include <thread>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "auth/pkce.h"
#include "config/build_config.h"
#include "testing/browser.h"
#include "testing/test_server.h"
#include "util/json.h"

namespace tv {
namespace {

using namespace std::chrono_literals;

// --- Pieces ------------------------------------------------------------------

TEST(SignInPieces, PagesAndAnswersAreByteExact) {
  std::string tpl = answer_page("__TITLE__", "__BODY__");
  // 385 is the template's length with the placeholders left in, which pins the template's exact
  // text.
  EXPECT_EQ(tpl.size(), 385u);
  std::string ok = answer_page("You're signed in", "You can close this tab and go back to the launcher.");
  EXPECT_EQ(ok,
            "<!doctype html><meta charset=\"utf-8\"><title>Thornvale</title><body style=\"margin:0;display:grid;"
            "place-items:center;height:100vh;background:#0f1714;color:#efe6d2;font:18px Georgia,serif\"><div "
            "style=\"text-align:center\"><p style=\"font:600 12px Arial;letter-spacing:.2em;color:#e0a84a\">"
            "THORNVALE</p><h1 style=\"font-weight:600\">You're signed in</h1><p style=\"opacity:.75\">You can "
            "close this tab and go back to the launcher.</p></div></body>");
  EXPECT_EQ(page_answer("abc"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 3\r\nConnection: "
            "close\r\n\r\nabc");
  EXPECT_EQ(kNotFoundAnswer.size(), 64u);
  EXPECT_EQ(kNotFoundAnswer, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(SignInPieces, SignInUrl) {
  EXPECT_EQ(signin_page_url("https://site.example", "ch-_1", "http://127.0.0.1:5123/callback", "st"),
            "https://site.example/launcher/signin?challenge=ch-_1&redirect_uri=http%3A%2F%2F127.0.0.1%3A5123%"
            "2Fcallback&state=st");
  EXPECT_EQ(site_base(Environment::production), build::kSiteBaseProduction);
  EXPECT_EQ(site_base(Environment::staging), build::kSiteBaseStaging);
}

TEST(SignInPieces, FindQueryParam) {
  struct Case {
    std::string_view query, name;
    std::optional<std::string> want;
  };
  // These cases show the decoding rules: names are decoded before matching ("co%64e"), "+" becomes
  // a space, a pair without "=" has an empty value, and matching is case-sensitive. Invalid UTF-8
  // after decoding becomes U+FFFD, while a malformed escape such as "%zz" stays as written.
  const Case cases[] = {
      {"code=abc&state=xyz", "state", "xyz"},
      {"code=1&code=2", "code", "1"},
      {"&&code=1&", "code", "1"},
      {"code", "code", ""},
      {"code=a=b", "code", "a=b"},
      {"co%64e=x+y%21", "code", "x y!"},
      {"state=", "state", ""},
      {"codes=1", "code", std::nullopt},
      {"Code=1", "code", std::nullopt},
      {"", "code", std::nullopt},
      {"code=%ff", "code", "\xEF\xBF\xBD"},
      {"code=%zz", "code", "%zz"},
  };
  for (const Case& c : cases) EXPECT_EQ(find_query_param(c.query, c.name), c.want) << c.query;
}

TEST(SignInPieces, Utf8Lossy) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(utf8_lossy("plain"), "plain");
  EXPECT_EQ(utf8_lossy("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a" + r + "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), r);              // truncated sequence: one replacement
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), r + r);          // overlong form
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), r + r + r);  // surrogate
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98" "x"), r + "x");
}

// --- The flow ------------------------------------------------------------------

using testing::browse;
using testing::OpenedPage;
using testing::parse_opened_page;
std::string get(std::string_view target) { return testing::get_request(target); }

class SignInFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server.Post("/v1/launcher/token", [this](const httplib::Request& req, httplib::Response& res) {
      ++exchanges_;
      exchange_body_ = req.body;
      exchange_auth_ = req.get_header_value("Authorization");
      res.status = reply_status_;
      res.set_content(reply_body_, "application/json");
    });
    server_.start();
    client_ = testing::test_client(server_.base());
  }
  void TearDown() override {
    // Joins the browser thread when an assertion returned before the test could join it.
    if (browser_.joinable()) browser_.join();
  }

  // Runs the sign-in with a browser that performs `act` once the page opens.
  Result<std::string> run(std::function<void(const OpenedPage&)> act, SignInOptions options = {}) {
    return sign_in_with_browser(
        environment_, [this] { return client_; },
        [&](const std::string& url) -> Result<void> {
          opened_ = parse_opened_page(url);
          // The browser runs on its own thread because sign_in_with_browser blocks in the waiter
          // until a request comes.
          browser_ = std::thread([this, act] { act(opened_); });
          return {};
        },
        options);
  }

  testing::TestServer server_;
  Environment environment_ = Environment::production;
  ApiClient client_;
  OpenedPage opened_;
  std::thread browser_;
  std::atomic<int> exchanges_{0};
  std::string exchange_body_, exchange_auth_;
  int reply_status_ = 200;
  std::string reply_body_ = R"({"token":"tok-123"})";
};

TEST_F(SignInFlow, SkipsStrayRequestsThenExchangesTheCode) {
  client_.token = "old-token";
  std::string favicon, bare, no_state, callback;
  // The four requests run one after another, each on its own connection. The favicon gets the 404;
  // the bare "GET" line has no target and the callback without state is ignored, so both see the
  // connection closed with no answer. Only the last request completes the sign-in.
  auto r = run([&](const OpenedPage& o) {
    favicon = browse(o.port, get("/favicon.ico"));
    bare = browse(o.port, "GET\r\n\r\n");
    no_state = browse(o.port, get("/callback?code=abc"));
    callback = browse(o.port, get("/callback?code=the+code&state=" + o.state));
  });
  ASSERT_TRUE(r) << r.error().report();
  browser_.join();

  EXPECT_TRUE(opened_.url.starts_with(std::string(build::kSiteBaseProduction) + "/launcher/signin?challenge="));
  EXPECT_EQ(favicon, kNotFoundAnswer);
  EXPECT_EQ(bare, "");
  EXPECT_EQ(no_state, "");
  EXPECT_EQ(callback, page_answer(answer_page("You're signed in",
                                              "You can close this tab and go back to the launcher.")));

  // The exchange: keys in sorted order, the verifier that belongs to the
  // challenge, the copied client's bearer token.
  auto body = json::parse(exchange_body_);
  ASSERT_TRUE(body);
  const auto& members = body->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "code");
  EXPECT_EQ(members[0].second.as_string(), "the code");
  EXPECT_EQ(members[1].first, "redirectUri");
  EXPECT_EQ(members[1].second.as_string(), fmt::format("http://127.0.0.1:{}/callback", opened_.port));
  EXPECT_EQ(members[2].first, "verifier");
  EXPECT_EQ(pkce_challenge(members[2].second.as_string()), opened_.challenge);
  // The exchange carries the bearer token of the client that the factory returned.
  EXPECT_EQ(exchange_auth_, "Bearer old-token");

  EXPECT_EQ(*r, "tok-123");
}

TEST_F(SignInFlow, TargetsThatOnlyBeginWithCallbackAreTakenToo) {
  // "/callbacks" matches only by its prefix yet is accepted as the callback.
  auto r = run([&](const OpenedPage& o) { browse(o.port, get("/callbacks?code=c&state=" + o.state)); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "tok-123");
}

TEST_F(SignInFlow, ErrorParameterCancelsWithoutAnAnswer) {
  std::string got = "unset";
  // The error pair wins over the code and state in the same query. The browser gets no page, and
  // no exchange happens.
  auto r = run([&](const OpenedPage& o) { got = browse(o.port, get("/callback?error=access_denied&code=x&state=" + o.state)); });
  ASSERT_FALSE(r);
  browser_.join();
  EXPECT_EQ(r.error().report(), "sign-in was cancelled: access_denied");
  EXPECT_EQ(got, "");
  EXPECT_EQ(exchanges_, 0);
}

TEST_F(SignInFlow, ForeignStateIsRefusedAndTheCodeNeverExchanged) {
  std::string got;
  // One extra character makes the state foreign. The browser still gets the failure page, but no
  // exchange is made.
  auto r = run([&](const OpenedPage& o) { got = browse(o.port, get("/callback?code=stolen&state=" + o.state + "x")); });
  ASSERT_FALSE(r);
  browser_.join();
  EXPECT_EQ(r.error().report(), "sign-in state did not match");
  EXPECT_EQ(got, page_answer(answer_page("Sign-in failed", "Please try again from the launcher.")));
  EXPECT_EQ(exchanges_, 0);
}

TEST_F(SignInFlow, FailedExchangeShowsTheEscapedMessage) {
  reply_status_ = 400;
  reply_body_ = R"({"error":{"code":"bad_code","message":"code <expired> & gone"}})";
  std::string got;
  auto r = run([&](const OpenedPage& o) { got = browse(o.port, get("/callback?code=c&state=" + o.state)); });
  ASSERT_FALSE(r);
  browser_.join();
  EXPECT_EQ(r.error().message(), "code <expired> & gone");
  // The server's message appears HTML-escaped on the page but unescaped in the returned error.
  EXPECT_EQ(got, page_answer(answer_page("Sign-in failed", "code &lt;expired&gt; &amp; gone")));
}

TEST_F(SignInFlow, ReplyWithoutTokenGivesTheEmptyToken) {
  // A number where the token string belongs gives a successful sign-in with the empty token.
  reply_body_ = R"({"token":42})";
  auto r = run([&](const OpenedPage& o) { browse(o.port, get("/callback?code=c&state=" + o.state)); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

// A browser may open a speculative connection that sends nothing; the
// callback on the next connection is served all the same.
TEST_F(SignInFlow, SilentConnectionDoesNotHoldUpTheCallback) {
  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  std::string got;
  auto r = run(
      [&](const OpenedPage& o) {
        // The silent connection is accepted first and never sends. The callback on the next
        // connection must still be answered before the 60-second deadline.
        silent.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(o.port)});
        got = browse(o.port, get("/callback?code=c&state=" + o.state));
      },
      SignInOptions{.deadline = 60s});
  ASSERT_TRUE(r) << r.error().report();
  browser_.join();
  EXPECT_NE(got.find("You're signed in"), std::string::npos);
  EXPECT_EQ(*r, "tok-123");
}

// The request line is read to its end, however the browser's segments cut it.
TEST_F(SignInFlow, RequestLineInSeveralSegments) {
  std::string got;
  auto r = run(
      [&](const OpenedPage& o) {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(o.port)});
        s.set_option(asio::ip::tcp::no_delay(true));
        const std::string request = get("/callback?code=c&state=" + o.state);
        asio::error_code ec;
        // Cutting at 3 and 15 sends "GET" alone and then part of the target, so the first two
        // reads cannot end the line.
        for (std::string piece : {request.substr(0, 3), request.substr(3, 12), request.substr(15)}) {
          asio::write(s, asio::buffer(piece), ec);
          std::this_thread::sleep_for(50ms);  // lets each piece arrive as a segment of its own
        }
        char buf[4096];
        // Reads until the listener closes the connection, which shows up as an error such as end
        // of file.
        for (std::size_t n; (n = s.read_some(asio::buffer(buf), ec)), !ec;) got.append(buf, n);
      },
      SignInOptions{.deadline = 60s});
  ASSERT_TRUE(r) << r.error().report();
  browser_.join();
  EXPECT_NE(got.find("You're signed in"), std::string::npos);
}

TEST_F(SignInFlow, DeadlinePassesAndThePortIsReleased) {
  // A connection that never sends a byte, and no callback.
  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  // The silent connection keeps a read pending, and the 300 ms deadline must still end the
  // sign-in.
  auto r = run([&](const OpenedPage& o) { silent.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(o.port)}); },
               SignInOptions{.deadline = 300ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().report(), "sign-in timed out");
  browser_.join();
  asio::ip::tcp::socket late(io);
  asio::error_code ec;
  // After the timeout the acceptor is gone, so a new connection to the same port is refused.
  late.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(opened_.port)}, ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(exchanges_, 0);
}

TEST_F(SignInFlow, UnparsableTargetEndsTheSignIn) {
  // The control byte makes the URL parser reject the target, which ends the sign-in with its
  // message and no exchange.
  auto r = run([&](const OpenedPage& o) { browse(o.port, get("/callback?code=a\x01&state=" + o.state)); });
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_EQ(exchanges_, 0);
}

TEST_F(SignInFlow, OpenPageFailureEndsTheSignIn) {
  int port = 0;
  auto r = sign_in_with_browser(environment_, [this] { return client_; }, [&](const std::string& url) -> Result<void> {
    port = parse_opened_page(url).port;
    return fail("no browser here");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().report(), "no browser here");
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  // The port was released when the failed sign-in returned, so connecting fails.
  EXPECT_TRUE(ec);
}

TEST_F(SignInFlow, StagingUsesTheStagingSite) {
  environment_ = Environment::staging;
  // Only the site base changes with the environment; the rest of the flow is the same.
  auto r = run([&](const OpenedPage& o) { browse(o.port, get("/callback?code=c&state=" + o.state)); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(opened_.url.starts_with(std::string(build::kSiteBaseStaging) + "/launcher/signin?"));
}

}  // namespace
}  // namespace tv
