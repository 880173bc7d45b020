/*
 * Runs each request against a local test server. The server checks what arrives (path, query and
 * bearer header) and replies with a chosen status and body. The status and channel tests cover
 * decoding and error kinds, and the news replies are table-driven. The DownloadTest fixture serves
 * an object per status code, a large body and a body that ends early. Its client holds an account
 * token, so the tests can show that only the download token is sent.
 */
#include "api/requests.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_server.h"
#include "util/sha256.h"

namespace tv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestServer;
using testing::test_client;

TEST(RequestsTest, FetchStatusDecodesAndUndecodableIsNetwork) {
  TestServer srv;
  std::string reply;
  // Routes carry a /v1 prefix that the API client puts before each request path.
  srv.server.Get("/v1/launcher/status", [&](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_header_value("Authorization"), "Bearer acct");
    res.set_content(reply, "application/json");
  });
  srv.start();
  ApiClient client = test_client(srv.base(), std::string("acct"));

  // The extra "news" member is skipped by the reader.
  reply = R"({"account":{"id":"u","email":"e@x","verified":true},"channels":["release"],"news":[]})";
  auto ok = fetch_status(client);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->account.id, "u");

  reply = R"({"account":null,"channels":["release"]})";
  // A 200 reply that does not decode is a Network error, carrying the unreachable-server prefix
  // and "unexpected reply".
  auto bad = fetch_status(client);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::Network));
  EXPECT_THAT(bad.error().message(), StartsWith("can't reach Thornvale's servers: unexpected reply: "));
}

struct NewsCase {
  const char* name;
  int status;
  const char* body;
  std::size_t count;  // when status is 200
};

// Makes gtest print a case by its name instead of dumping its bytes.
void PrintTo(const NewsCase& c, std::ostream* os) { *os << c.name; }

// Every 200 case except two_posts yields an empty list. second_post_bad shows that one bad post
// empties the whole list, because the list is read whole or not at all.
const NewsCase kNewsCases[] = {
    {"two_posts", 200, R"({"posts":[{"id":"1","slug":"one","title":"One","publish_at":1},)"
                       R"({"id":"2","slug":"two","title":"Two","summary":"S","publish_at":2}]})",
     2},
    {"empty_list", 200, R"({"posts":[]})", 0},
    {"no_posts", 200, "{}", 0},
    {"null_posts", 200, R"({"posts":null})", 0},
    {"posts_not_a_list", 200, R"({"posts":{"id":"1"}})", 0},
    {"second_post_bad", 200, R"({"posts":[{"id":"1","slug":"one","title":"One","publish_at":1},)"
                             R"({"id":"2","slug":"two","publish_at":2}]})",
     0},
    {"not_json", 200, "<html>", 0},
    {"unavailable", 503, R"({"error":{"code":"down","message":"Try later."}})", 0},
};

class NewsTest : public ::testing::TestWithParam<NewsCase> {};

TEST_P(NewsTest, UnusablePostsAreEmptyOnlyStatusIsAnError) {
  const NewsCase& c = GetParam();
  TestServer srv;
  srv.server.Get("/v1/content/posts", [&](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_param_value("kind"), "news");
    EXPECT_EQ(req.get_param_value("limit"), "5");
    res.status = c.status;
    res.set_content(c.body, "application/json");
  });
  srv.start();
  auto r = fetch_news(test_client(srv.base()));
  if (c.status != 200) {
    ASSERT_FALSE(r);
    // A non-200 status is of kind Api and carries the server's error message text.
    EXPECT_TRUE(r.error().is(ErrorKind::Api));
    EXPECT_EQ(r.error().message(), "Try later.");
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), c.count);
  if (c.count == 2) {
    EXPECT_EQ((*r)[0].slug, "one");
    EXPECT_EQ((*r)[1].summary, "S");
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, NewsTest, ::testing::ValuesIn(kNewsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RequestsTest, ChannelNameStaysOneEscapedPathSegment) {
  TestServer srv;
  // signed_out turns true only if a name escapes the channels route and reaches signout, as a raw
  // "../auth/signout" would after dot-segment resolution.
  std::atomic<bool> signed_out{false};
  std::string seen;
  srv.server.Post("/v1/auth/signout", [&](const httplib::Request&, httplib::Response&) { signed_out = true; });
  srv.server.Get(R"(/v1/launcher/channels/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.matches[1];
    res.status = 404;
    res.set_content(R"({"error":{"code":"not_found","message":"No such channel."}})", "application/json");
  });
  // Catches any other GET, so a request that left its segment records "elsewhere" and fails the
  // seen check.
  srv.server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    seen = "elsewhere: " + req.path;
    res.status = 500;
  });
  srv.start();
  ApiClient client = test_client(srv.base());

  for (std::string name : {"release", "a b/c?d#e", "..", "../auth/signout"}) {
    auto r = fetch_channel(client, name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No such channel.") << name;
    // The server decodes the segment back, so seen equals the name only when the name arrived as
    // one segment.
    EXPECT_EQ(seen, name);
  }
  EXPECT_FALSE(signed_out);
}

TEST(RequestsTest, FetchChannelDecodesTheRecord) {
  TestServer srv;
  srv.server.Get("/v1/launcher/channels/release", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"channel":"release","build":"b1","manifest":"u","manifestSha256":"h","totalBytes":9,)"
                    R"("dlToken":"d","dlTokenExpires":7})",
                    "application/json");
  });
  // This reply lacks dlToken, so it fails as Network with the missing field named.
  srv.server.Get("/v1/launcher/channels/broken", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"channel":"broken","build":"b1","manifest":"u","manifestSha256":"h","totalBytes":9})",
                    "application/json");
  });
  srv.start();
  ApiClient client = test_client(srv.base());
  auto c = fetch_channel(client, "release");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->build, "b1");
  EXPECT_EQ(c->notes, std::nullopt);
  auto broken = fetch_channel(client, "broken");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is(ErrorKind::Network));
  EXPECT_THAT(broken.error().message(), HasSubstr("unexpected reply: missing field `dlToken`"));
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The status to answer comes from the path; for example, /obj/403 answers 403. The
    // Authorization header is kept for the test to inspect.
    srv.server.Get(R"(/obj/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
      auth = req.get_header_value("Authorization");
      res.status = std::stoi(req.matches[1]);
      res.set_content("payload", "application/octet-stream");
    });
    srv.server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(big, "application/octet-stream");
    });
    srv.server.Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
      // Announces 100 bytes, sends 50, then drops the connection.
      res.set_content_provider(100, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The provider is called again at offset 50. Returning false
                                 // drops the connection with 50 of the 100 announced bytes still
                                 // unsent.
                                 if (offset > 0) return false;
                                 sink.write(std::string(50, 'x').data(), 50);
                                 return true;
                               });
    });
    srv.start();
    // The account token must never reach the content server.
    client = test_client(srv.base(), std::string("account-token"));
  }

  std::string url(std::string_view path) const { return srv.base() + std::string(path); }

  TestServer srv;
  ApiClient client;
  std::string auth;
  // A 4 MiB body of a fixed pattern, built once for the whole suite. Its size is what makes
  // read_some return it in several blocks.
  static inline const std::string big = [] {
    std::string s;
    for (std::uint32_t i = 0; i < 4 * 1024 * 1024; ++i) s.push_back(static_cast<char>((i * 7919u) >> 3));
    return s;
  }();
};

TEST_F(DownloadTest, OkReadWholeWithDownloadToken) {
  auto r = open_download(client, url("/obj/200"), "dl-token");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(auth, "Bearer dl-token");
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->content_length(), 7u);
  auto body = r->read_all();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "payload");
  // Reading past the end keeps answering the end.
  auto more = r->read_some();
  ASSERT_TRUE(more);
  EXPECT_TRUE(more->empty());
}

TEST_F(DownloadTest, StatusesOtherThan200AreErrors) {
  struct Case {
    int status;
    ErrorKind kind;
    std::string text;
  };
  for (const Case& c : {
           // 206 fails like any other status that is not 200. 599 shows the fallback reason phrase
           // for an unknown code.
           Case{206, ErrorKind::Other, "download " + url("/obj/206") + " failed: HTTP 206 Partial Content"},
           Case{403, ErrorKind::DownloadExpired, "the download token expired"},
           Case{404, ErrorKind::Other, "download " + url("/obj/404") + " failed: HTTP 404 Not Found"},
           Case{599, ErrorKind::Other, "download " + url("/obj/599") + " failed: HTTP 599 <unknown status code>"},
       }) {
    auto r = open_download(client, url(fmt::format("/obj/{}", c.status)), "tok");
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().kind(), c.kind) << c.status;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST_F(DownloadTest, LargeBodyStreamsInBlocks) {
  auto r = open_download(client, url("/big"), "tok");
  ASSERT_TRUE(r) << r.error().message();
  Sha256 hash;
  std::size_t total = 0, blocks = 0, largest = 0;
  for (;;) {
    auto block = r->read_some();
    ASSERT_TRUE(block) << block.error().message();
    if (block->empty()) break;
    hash.update(*block);
    total += block->size();
    largest = std::max(largest, block->size());
    ++blocks;
  }
  EXPECT_EQ(total, big.size());
  // More than one block, and no block as large as the whole body, together show that the body is
  // streamed rather than taken in one read.
  EXPECT_GT(blocks, 1u);
  EXPECT_LT(largest, big.size());
  EXPECT_EQ(hash.finish_hex(), sha256_hex(big));
}

TEST_F(DownloadTest, BodyCutShortIsAnError) {
  auto r = open_download(client, url("/cut"), "tok");
  ASSERT_TRUE(r) << r.error().message();
  // The short body fails at read time, not at open time, and the message counts the missing bytes.
  auto body = r->read_all();
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is(ErrorKind::Network));
  EXPECT_THAT(body.error().message(), HasSubstr("50 bytes remaining"));
}

TEST_F(DownloadTest, ReadAllRefusesMoreThanTheLimit) {
  auto r = open_download(client, url("/big"), "tok");
  ASSERT_TRUE(r);
  auto body = r->read_all(1024);
  ASSERT_FALSE(body);
  // The body is refused because its 4 MiB is more than 1024 bytes.
  EXPECT_THAT(body.error().message(), HasSubstr("larger than 1024 bytes"));
}

TEST_F(DownloadTest, UnreachableServerIsTheClientsError) {
  // Nothing listens on this port in the test, so the connection fails. The error is send's own,
  // without the prefix that call_api adds.
  auto r = open_download(client, "http://127.0.0.1:1/x", "tok");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Network));
  EXPECT_THAT(r.error().message(), ::testing::Not(StartsWith("can't reach")));
}

}  // namespace
}  // namespace tv
