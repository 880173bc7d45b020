#include "api/http_client.h"

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/requests.h"
#include "testing/test_server.h"
#include "testing/test_support.h"

namespace tv {
namespace {

using ::testing::HasSubstr;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::TestServer;

// A client whose API requests must be over in 100 ms and whose downloads end
// after `stall` of silence: a download that outlives the first is not cut
// off by it.
ApiClient stall_client(const std::string& base, milliseconds stall) {
  return ApiClient{base, std::nullopt, HttpClient::create({.api_timeout = milliseconds(100), .stall_timeout = stall}),
                   Environment::production};
}

// The server falls silent at every stage of a reply in turn: before its
// head, after it, and half-way through the body. Each download ends once
// nothing has come for the stall time-out, as an error that says so.
TEST(DownloadStall, SilenceEndsADownloadAtEveryStage) {
  const std::string body = testing::random_bytes(600'000, 3);
  struct Case {
    std::string name;
    std::size_t sent;  // bytes of the body before the silence; npos: no head either
  };
  for (const Case& c : {Case{"no reply at all", std::string::npos}, Case{"the head, then nothing", 0},
                        Case{"half the body, then nothing", 300'000}}) {
    SCOPED_TRACE(c.name);
    TestServer srv;
    srv.server.Get("/obj", [&](const httplib::Request&, httplib::Response& res) {
      if (c.sent == std::string::npos) return srv.hang();
      res.set_content_provider(body.size(), "application/octet-stream",
                               [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < c.sent) return sink.write(body.data() + offset, c.sent - offset);
                                 srv.hang();
                                 return false;
                               });
    });
    srv.start();
    ApiClient client = stall_client(srv.base(), milliseconds(300));

    auto started = steady_clock::now();
    auto got = [&]() -> Result<std::string> {
      TV_ASSIGN(HttpResponse response, open_download(client, srv.base() + "/obj", "tok"));
      auto all = response.read_all();
      EXPECT_TRUE(all || response.stalled());
      return all;
    }();
    auto took = steady_clock::now() - started;
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrorKind::Network));
    EXPECT_EQ(got.error().message(), "no data from the server for 0.3 s");
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(10));
    srv.release();
  }
}

// A transfer that is slow but moving runs as long as it takes: far longer
// than the stall time-out and the API's limit on a whole request.
TEST(DownloadStall, ASteadyTrickleIsNeverCutOff) {
  const std::string body = testing::random_bytes(30 * 1024, 4);
  TestServer srv;
  srv.server.Get("/obj", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(milliseconds(100));  // 1 KiB each time: 3 s in all
                               return sink.write(body.data() + offset, std::min<std::size_t>(1024, body.size() - offset));
                             });
  });
  srv.start();
  ApiClient client = stall_client(srv.base(), milliseconds(1000));
  auto started = steady_clock::now();
  auto response = open_download(client, srv.base() + "/obj", "tok");
  ASSERT_TRUE(response) << response.error().report();
  auto got = response->read_all();
  ASSERT_TRUE(got) << got.error().report();
  EXPECT_EQ(*got, body);
  EXPECT_GT(steady_clock::now() - started, std::chrono::seconds(2));
}

// Time that the reader spends elsewhere between two blocks (writing to a
// slow disk, waiting its turn) is not the server's silence.
TEST(DownloadStall, TimeAwayBetweenReadsIsNotSilence) {
  const std::string body = testing::random_bytes(4 << 20, 5);
  TestServer srv;
  srv.server.Get("/obj", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  srv.start();
  ApiClient client = stall_client(srv.base(), milliseconds(500));
  auto response = open_download(client, srv.base() + "/obj", "tok");
  ASSERT_TRUE(response) << response.error().report();
  std::string got;
  for (int reads = 0;; ++reads) {
    if (reads < 3) std::this_thread::sleep_for(milliseconds(1200));
    auto block = response->read_some();
    ASSERT_TRUE(block) << block.error().report();
    if (block->empty()) break;
    got.append(reinterpret_cast<const char*>(block->data()), block->size());
  }
  EXPECT_EQ(got, body);
  EXPECT_FALSE(response->stalled());
}

// A length announced past what the reader takes is refused before the body
// is read: here the body never comes, and the refusal does not wait for it.
TEST(DownloadBound, AnAnnouncedLengthPastTheBoundIsRefusedUnread) {
  TestServer srv;
  srv.server.Get("/obj", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(std::size_t{1'000'000'000'000}, "application/octet-stream",
                             [&](std::size_t, std::size_t, httplib::DataSink&) {
                               srv.hang();
                               return false;
                             });
  });
  srv.start();
  ApiClient client = stall_client(srv.base(), milliseconds(20'000));
  auto started = steady_clock::now();
  auto response = open_download(client, srv.base() + "/obj", "tok");
  ASSERT_TRUE(response) << response.error().report();
  EXPECT_EQ(response->content_length(), 1'000'000'000'000u);
  auto got = response->read_all(1 << 20);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("larger than 1048576 bytes"));
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(10));
  srv.release();
}

}  // namespace
}  // namespace tv
