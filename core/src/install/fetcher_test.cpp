#include "install/fetcher.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/records.h"
#include "install/engine/engine.h"
#include "testing/test_builds.h"
#include "testing/test_server.h"
#include "testing/test_support.h"
#include "testing/tls.h"
#include "util/json.h"
#include "util/sha256.h"

#include <zstd.h>

namespace tv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

// Room for the test object and more.
constexpr std::uint64_t kBound = 2'000'000;

// Fetches `object` into memory or, `to_file`, into a file under `tmp`: the
// two ways a download goes, which fail alike.
Result<void> fetch_either(ObjectFetcher& f, const std::string& object, bool to_file, const fs::path& tmp) {
  if (to_file) {
    TV_TRY(fetch_object_to_file(f, object, kBound, tmp / "object"));
  } else {
    TV_TRY(fetch_object(f, object, kBound));
  }
  return {};
}

// A content server with one object under /content and the channel request
// that hands out fresh tokens, counting what it is asked.
class ContentServer {
 public:
  std::mutex mutex;
  std::vector<std::string> tokens_seen;  // the bearer of every content request
  int channel_requests = 0;
  int next_token = 1;
  std::set<std::string> valid_tokens{"t0"};  // every token handed out stays good
  // How the content path answers: "ok", "404", "403-always", "cut-short",
  // "cut-chunked" (a body without a length that stops halfway), "cut-once"
  // (cut short the first time only), "chunked" (the whole body without a
  // length), "endless" (zero bytes without a length, without end),
  // "huge-length" (a length of 10^12 announced, zero bytes sent), and the
  // silent ones: "silent" (no reply at all), "head-then-silence",
  // "half-then-silence".
  std::string mode = "ok";
  // The downloads' stall time-out.
  milliseconds stall{10'000};
  bool renewal_fails = false;
  // Larger than the HTTP client's read-ahead, so that it arrives in blocks.
  const std::string body = testing::random_bytes(1'000'000, 5) + "end";

  testing::TestServer server;

  ContentServer() {
    server.server.Get("/content/chunks/ab/abc.zst", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex);
      std::string bearer = req.get_header_value("Authorization");
      tokens_seen.push_back(bearer);
      if (mode == "404") {
        res.status = 404;
        return;
      }
      if (mode == "403-always" || !valid_tokens.contains(bearer.substr(std::min<size_t>(7, bearer.size())))) {
        res.status = 403;
        return;
      }
      if (mode == "silent") {
        lock.unlock();
        server.hang();
        return;
      }
      if (mode == "head-then-silence" || mode == "half-then-silence") {
        const std::size_t before = mode == "head-then-silence" ? 0 : body.size() / 2;
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [this, before](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset < before) return sink.write(body.data() + offset, before - offset);
                                   server.hang();
                                   return false;
                                 });
        return;
      }
      static const std::string zeros(64 << 10, '\0');
      if (mode == "endless") {
        res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
          return sink.write(zeros.data(), zeros.size());
        });
        return;
      }
      if (mode == "huge-length") {
        res.set_content_provider(std::size_t{1'000'000'000'000}, "application/octet-stream",
                                 [](size_t, size_t, httplib::DataSink& sink) {
                                   return sink.write(zeros.data(), zeros.size());
                                 });
        return;
      }
      if (mode == "chunked") {
        res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
          if (offset >= body.size()) {
            sink.done();
            return true;
          }
          return sink.write(body.data() + offset, body.size() - offset);
        });
        return;
      }
      if (mode == "cut-chunked") {
        res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
          if (offset > 0) return false;
          return sink.write(body.data(), body.size() / 2);
        });
        return;
      }
      if (mode == "cut-short" || (mode == "cut-once" && tokens_seen.size() == 1)) {
        // Announces the whole body and sends half of it.
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [this](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset > 0) return false;
                                   sink.write(body.data(), body.size() / 2);
                                   return true;
                                 });
        return;
      }
      res.set_content(body, "application/octet-stream");
    });
    server.server.Get("/v1/launcher/channels/release", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      ++channel_requests;
      if (renewal_fails) {
        res.status = 404;
        res.set_content(R"({"error":{"code":"not_found","message":"No such channel."}})", "application/json");
        return;
      }
      std::string token = "t" + std::to_string(next_token++);
      if (mode != "403-always") valid_tokens.insert(token);
      Channel ch{.channel = "release",
                 .build = "b1",
                 .manifest = server.base() + "/content/manifests/b1.json",
                 .manifestSha256 = std::string(64, '0'),
                 .totalBytes = 1,
                 .dlToken = token,
                 .dlTokenExpires = 0};
      res.set_content(json::write_compact(to_json(ch)), "application/json");
    });
    server.start();
  }

  std::shared_ptr<ObjectFetcher> fetcher(std::vector<milliseconds>& waits, std::string token = "t0") {
    ApiClient api{server.base(), std::nullopt,
                  HttpClient::create({.api_timeout = milliseconds(10'000), .stall_timeout = stall}),
                  Environment::production};
    auto f = create_object_fetcher(std::move(api), "release", server.base() + "/content/manifests/b1.json",
                                   std::move(token));
    f->clock.sleep = [&waits](std::chrono::nanoseconds d) {
      waits.push_back(std::chrono::duration_cast<milliseconds>(d));
    };
    return f;
  }
};

TEST(ObjectFetcher, ContentBaseEndsBeforeTheFirstManifestsFolder) {
  ApiClient api{"http://api", std::nullopt, nullptr, Environment::production};
  EXPECT_EQ(create_object_fetcher(api, "release", "https://cdn/x/manifests/b1.json", "t")->content_base,
            "https://cdn/x");
  EXPECT_EQ(create_object_fetcher(api, "release", "https://cdn/a/manifests/b/manifests/c.json", "t")->content_base,
            "https://cdn/a");
  EXPECT_EQ(create_object_fetcher(api, "release", "https://cdn/build.json", "t")->content_base,
            "https://cdn/build.json");
  EXPECT_EQ(create_object_fetcher(api, "release", "https://cdn/build.json", "tok")->dl_token(), "tok");
}

TEST(ObjectFetcher, ReturnsTheWholeObject) {
  ContentServer cs;
  std::vector<milliseconds> waits;
  auto f = cs.fetcher(waits);
  auto got = fetch_object(*f, "chunks/ab/abc.zst", kBound);
  ASSERT_TRUE(got) << got.error().report();
  EXPECT_EQ(*got, cs.body);
  EXPECT_THAT(cs.tokens_seen, ElementsAre("Bearer t0"));
  EXPECT_THAT(waits, IsEmpty());
  EXPECT_EQ(cs.channel_requests, 0);
}

TEST(ObjectFetcher, MissingObjectIsTriedFourTimesWithGrowingWaits) {
  ContentServer cs;
  cs.mode = "404";
  std::vector<milliseconds> waits;
  auto f = cs.fetcher(waits);
  auto got = fetch_object(*f, "chunks/ab/abc.zst", kBound);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "download " + cs.server.base() + "/content/chunks/ab/abc.zst failed: HTTP 404 Not Found");
  EXPECT_EQ(cs.tokens_seen.size(), 4u);
  EXPECT_THAT(waits, ElementsAre(milliseconds(500), milliseconds(1000), milliseconds(2000)));
  EXPECT_EQ(cs.channel_requests, 0);
}

TEST(ObjectFetcher, ExpiredTokenIsRenewedAndUsedAtOnce) {
  ContentServer cs;
  std::vector<milliseconds> waits;
  auto f = cs.fetcher(waits, "stale");
  auto got = fetch_object(*f, "chunks/ab/abc.zst", kBound);
  ASSERT_TRUE(got) << got.error().report();
  EXPECT_EQ(*got, cs.body);
  EXPECT_THAT(cs.tokens_seen, ElementsAre("Bearer stale", "Bearer t1"));
  EXPECT_EQ(cs.channel_requests, 1);
  EXPECT_THAT(waits, IsEmpty());
  EXPECT_EQ(f->dl_token(), "t1");
}

TEST(ObjectFetcher, AlwaysRefusedGivesUpAfterFourRenewals) {
  ContentServer cs;
  cs.mode = "403-always";
  std::vector<milliseconds> waits;
  auto f = cs.fetcher(waits);
  auto got = fetch_object(*f, "chunks/ab/abc.zst", kBound);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "could not download chunks/ab/abc.zst");
  EXPECT_THAT(cs.tokens_seen, ElementsAre("Bearer t0", "Bearer t1", "Bearer t2", "Bearer t3"));
  EXPECT_EQ(cs.channel_requests, 4);
  EXPECT_THAT(waits, IsEmpty());
}

TEST(ObjectFetcher, FailedRenewalEndsAtOnceWithTheApiText) {
  ContentServer cs;
  cs.renewal_fails = true;
  std::vector<milliseconds> waits;
  auto f = cs.fetcher(waits, "stale");
  auto got = fetch_object(*f, "chunks/ab/abc.zst", kBound);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "No such channel.");
  EXPECT_EQ(cs.tokens_seen.size(), 1u);
  EXPECT_EQ(cs.channel_requests, 1);
  EXPECT_THAT(waits, IsEmpty());
}

TEST(ObjectFetcher, UnreachableChannelDuringRenewalIsANetworkText) {
  ContentServer cs;
  std::vector<milliseconds> waits;
  auto f = cs.fetcher(waits, "stale");
  f->api.base_url = "http://127.0.0.1:1";  // nothing listens there
  auto got = fetch_object(*f, "chunks/ab/abc.zst", kBound);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("can't reach Thornvale's servers: "));
  EXPECT_EQ(cs.tokens_seen.size(), 1u);
}

TEST(ObjectFetcher, BodyCutShortIsRetriedLikeAnyFailure) {
  ContentServer cs;
  cs.mode = "cut-short";
  std::vector<milliseconds> waits;
  auto f = cs.fetcher(waits);
  auto got = fetch_object(*f, "chunks/ab/abc.zst", kBound);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().is(ErrorKind::DownloadExpired));
  // The server answered, so it was reached: the object is named, with the
  // HTTP client's text below.
  EXPECT_EQ(got.error().message(), "download " + f->content_base + "/chunks/ab/abc.zst failed");
  EXPECT_EQ(got.error().chain().size(), 2u);
  EXPECT_EQ(cs.tokens_seen.size(), 4u);
  EXPECT_THAT(waits, ElementsAre(milliseconds(500), milliseconds(1000), milliseconds(2000)));
  EXPECT_EQ(cs.channel_requests, 0);
}

// What one fetch did, seen from both ends.
struct FetchTrace {
  bool ok = false;
  std::string error;
  std::vector<std::string> tokens_seen;
  std::vector<milliseconds> waits;
  int channel_requests = 0;
  bool operator==(const FetchTrace&) const = default;
};

void PrintTo(const FetchTrace& t, std::ostream* os) {
  *os << (t.ok ? "ok" : "error \"" + t.error + "\"") << ", " << t.tokens_seen.size() << " requests, "
      << t.waits.size() << " waits, " << t.channel_requests << " channel requests";
}

// An object written to a file as it arrives meets the same attempts, waits,
// renewals and errors as one fetched whole, and the file holds exactly the
// body, also after an attempt that was cut short.
TEST(ObjectFetcher, ToAFileLikeAWholeFetch) {
  struct Case {
    std::string mode;
    std::string token = "t0";
    bool renewal_fails = false;
  };
  const std::vector<Case> cases = {
      {"ok"},         {"ok", "stale"},  {"ok", "stale", true}, {"404"},      {"403-always"},
      {"cut-short"},  {"cut-chunked"},  {"cut-once"},
  };
  testing::TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.token);
    auto trace = [&](auto fetch) {
      ContentServer cs;
      cs.mode = c.mode;
      cs.renewal_fails = c.renewal_fails;
      FetchTrace t;
      auto f = cs.fetcher(t.waits, c.token);
      auto got = fetch(*f, cs.body);
      t.ok = got.has_value();
      if (!got) t.error = got.error().message();
      t.tokens_seen = cs.tokens_seen;
      t.channel_requests = cs.channel_requests;
      // The addresses differ by the server's port.
      if (auto at = t.error.find(cs.server.base()); at != std::string::npos)
        t.error.replace(at, cs.server.base().size(), "BASE");
      return t;
    };
    FetchTrace whole = trace([](ObjectFetcher& f, const std::string& body) -> Result<void> {
      TV_ASSIGN(std::string got, fetch_object(f, "chunks/ab/abc.zst", kBound));
      EXPECT_EQ(got, body);
      return {};
    });
    FetchTrace to_file = trace([&](ObjectFetcher& f, const std::string& body) -> Result<void> {
      TV_ASSIGN(FetchedObject got, fetch_object_to_file(f, "chunks/ab/abc.zst", kBound, tmp / "object"));
      EXPECT_EQ(got, (FetchedObject{body.size(), sha256_hex(body)}));
      EXPECT_EQ(testing::read_file(tmp / "object"), body);
      return {};
    });
    EXPECT_EQ(to_file, whole);
    EXPECT_EQ(whole.ok, (c.mode == "ok" || c.mode == "cut-once") && !c.renewal_fails) << whole.error;
  }
}

// Every body has a bound known before it is read. A length announced past
// it is refused at once; a body that runs past it is cut there, so that
// neither the memory nor the file ever holds more. Either is a failure of
// the attempt, retried as any other, and the error names the object.
TEST(ObjectFetcherBounds, ABodyPastItsBoundIsRefused) {
  const std::uint64_t n = 1'000'003;  // the test object's length
  struct Case {
    std::string mode;
    std::uint64_t bound;
    std::string error;  // none: the object arrives
  };
  const std::vector<Case> cases = {
      {"ok", n, ""},
      {"chunked", n, ""},
      {"ok", n - 1, "download BASE failed: the server announced 1000003 bytes, more than the 1000002 expected"},
      {"chunked", n - 1, "download BASE failed: the body ran past the 1000002 bytes expected"},
      {"endless", kBound, "download BASE failed: the body ran past the 2000000 bytes expected"},
      {"huge-length", kBound,
       "download BASE failed: the server announced 1000000000000 bytes, more than the 2000000 expected"},
  };
  testing::TempDir tmp;
  for (const Case& c : cases) {
    for (bool to_file : {false, true}) {
      SCOPED_TRACE(c.mode + " within " + std::to_string(c.bound) + (to_file ? ", to a file" : ""));
      fs::remove(tmp / "object");
      ContentServer cs;
      cs.mode = c.mode;
      std::vector<milliseconds> waits;
      auto f = cs.fetcher(waits);
      Result<std::string> got = to_file ? [&]() -> Result<std::string> {
        auto written = fetch_object_to_file(*f, "chunks/ab/abc.zst", c.bound, tmp / "object");
        if (fs::exists(tmp / "object")) {
          EXPECT_LE(fs::file_size(tmp / "object"), c.bound);
        }
        if (!written) return fail(std::move(written).error());
        return testing::read_file(tmp / "object");
      }() : fetch_object(*f, "chunks/ab/abc.zst", c.bound);
      if (c.error.empty()) {
        ASSERT_TRUE(got) << got.error().report();
        EXPECT_EQ(*got, cs.body);
        continue;
      }
      ASSERT_FALSE(got);
      std::string text = got.error().message();
      if (auto at = text.find(cs.server.base()); at != std::string::npos)
        text.replace(at, cs.server.base().size() + std::string_view("/content/chunks/ab/abc.zst").size(), "BASE");
      EXPECT_EQ(text, c.error);
      EXPECT_EQ(cs.tokens_seen.size(), 4u);
      EXPECT_THAT(waits, ElementsAre(milliseconds(500), milliseconds(1000), milliseconds(2000)));
    }
  }
}

// A server that goes silent at any stage of its replies is given up on
// once the attempts are spent, by an error that names the server, over
// the silence that ended the last attempt.
TEST(ObjectFetcherStall, ASilentServerIsNamedOnceTheAttemptsAreSpent) {
  for (std::string mode : {"silent", "head-then-silence", "half-then-silence"}) {
    for (bool to_file : {false, true}) {
      SCOPED_TRACE(mode + (to_file ? ", to a file" : ""));
      ContentServer cs;
      cs.mode = mode;
      cs.stall = milliseconds(200);
      std::vector<milliseconds> waits;
      auto f = cs.fetcher(waits);
      testing::TempDir tmp;
      auto got = fetch_either(*f, "chunks/ab/abc.zst", to_file, tmp.path());
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(ErrorKind::Network));
      EXPECT_THAT(got.error().chain(),
                  ElementsAre("can't reach the content server " + cs.server.base(), "no data from the server for 0.2 s"));
      EXPECT_EQ(cs.tokens_seen.size(), 4u);
      EXPECT_THAT(waits, ElementsAre(milliseconds(500), milliseconds(1000), milliseconds(2000)));
      cs.server.release();
    }
  }
}

// The engine asks for each object within what its manifest allows: a chunk
// within zstd's bound for its size, a patch within its size.
TEST(FetchBounds, EachObjectIsAskedForWithinItsManifestBound) {
  using namespace engine_testing;
  FakeContent content;
  std::vector<FileSpec> v1 = {{"a.bin", testing::random_bytes(300'000, 1)}, {"b.bin", testing::random_bytes(5'000, 2)}};
  std::vector<FileSpec> v2 = {{"a.bin", v1[0].content + "more"}, {"b.bin", testing::random_bytes(7'000, 3)}};
  Manifest m1 = make_build("b1", v1, content);
  Manifest m2 = make_build("b2", v2, content);
  Patch patch = add_patch(m2, "a.bin", "b1", v1[0].content, v2[0].content, "patches/a", content);
  testing::TempDir dir;
  ASSERT_TRUE(run_install(dir.path() / "game", m1, content).result);
  auto r = run_install(dir.path() / "game", m2, content);
  ASSERT_TRUE(r.result) << r.result.error().report();

  EXPECT_EQ(content.bound("patches/a"), patch.size);
  const ManifestChunk& chunk = file_of(m2, "b.bin").chunks.at(0);
  EXPECT_EQ(content.bound(chunk_key(chunk.hash)), ZSTD_compressBound(chunk.size));
}

// A pause holds the downloads that have not begun for as long as it lasts,
// far past the stall time-out, and none of them counts as stalled: the
// install goes on where it stood, with no request made twice.
TEST(ObjectFetcherStall, APauseIsNotAStall) {
  engine_testing::FakeContent content;
  std::vector<engine_testing::FileSpec> files;
  for (int i = 0; i < 40; ++i) files.push_back({"f" + std::to_string(i), testing::random_bytes(2000, 100 + i)});
  Manifest m = engine_testing::make_build("b1", files, content);
  std::atomic<int> requests{0};
  testing::TestServer srv;
  srv.server.Get(R"(/content/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    res.set_content(content.object(req.matches[1]), "application/octet-stream");
  });
  srv.start();
  ApiClient api{srv.base(), std::nullopt,
                HttpClient::create({.api_timeout = milliseconds(10'000), .stall_timeout = milliseconds(1000)}),
                Environment::production};
  auto control = std::make_shared<InstallControl>();
  auto f = create_object_fetcher(std::move(api), "release", srv.base() + "/content/manifests/b1.json", "t0");
  f->control = control;
  std::thread resume;
  int reports = 0;
  testing::TempDir dir;
  auto r = install_build(dir.path() / "game", m, false, control, [&](const InstallProgress& p) {
    if (p.phase != InstallPhase::Downloading || ++reports != 1) return;
    control->paused = true;
    resume = std::thread([&] {
      std::this_thread::sleep_for(milliseconds(3000));
      control->paused = false;
    });
  }, make_fetch_function(f));
  if (resume.joinable()) resume.join();
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(reports, 40);
  EXPECT_EQ(requests.load(), 40);
  EXPECT_EQ(engine_testing::read_tree(dir.path() / "game"), engine_testing::tree_of(files));
}

TEST(ObjectFetcher, AFileThatCannotBeWrittenEndsTheFetchAtOnce) {
  ContentServer cs;
  std::vector<milliseconds> waits;
  auto f = cs.fetcher(waits);
  testing::TempDir tmp;
  auto got = fetch_object_to_file(*f, "chunks/ab/abc.zst", kBound, tmp / "no such folder" / "object");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::Io));
  EXPECT_EQ(cs.tokens_seen.size(), 1u);
  EXPECT_THAT(waits, IsEmpty());
}

TEST(ObjectFetcher, EightThreadsShareOneRenewedToken) {
  ContentServer cs;
  std::vector<milliseconds> waits;  // no waits are expected, so no thread touches it
  auto fetch = make_fetch_function(cs.fetcher(waits, "stale"));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 4; ++j) {
        auto got = fetch("chunks/ab/abc.zst", kBound);
        if (got && *got == cs.body) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 32);
  EXPECT_GE(cs.channel_requests, 1);
  EXPECT_LE(cs.channel_requests, 8);
  EXPECT_THAT(waits, IsEmpty());
}

// A clock whose sleeps pass at once and move its time on, shared by the
// download threads.
struct FakeTime {
  std::atomic<std::int64_t> ns{0};
  std::function<void()> on_sleep;
  Clock clock() {
    return Clock{[this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns.load())); },
                 [this](std::chrono::nanoseconds d) {
                   ns += d.count();
                   if (on_sleep) on_sleep();
                 }};
  }
};

// A content server that has gone away (its port refuses connections) in the
// middle of a large download: the install ends within about a minute, naming
// the server, instead of trying every remaining chunk four times.
TEST(ObjectFetcherReach, AServerThatIsGoneEndsTheInstallSoon) {
  std::string base;
  {
    testing::TestServer gone;
    base = gone.base();
  }
  engine_testing::FakeContent content;
  std::vector<engine_testing::FileSpec> files;
  for (int i = 0; i < 300; ++i) files.push_back({"f" + std::to_string(i), testing::random_bytes(100, 1000 + i)});
  Manifest m = engine_testing::make_build("b1", files, content);

  testing::TempDir dir;
  auto control = std::make_shared<InstallControl>();
  auto f = create_object_fetcher(testing::test_client(base), "release", base + "/content/manifests/b1.json", "t0");
  FakeTime time;
  f->clock = time.clock();
  f->control = control;
  auto r = install_build(dir.path() / "game", m, false, control, {}, make_fetch_function(f));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "can't reach the content server " + base);
  EXPECT_LT(std::chrono::nanoseconds(time.ns.load()), std::chrono::seconds(60));
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// A content server refused over TLS is one the download did not reach: a
// chunk or a patch names it, with the HTTP client's text below.
TEST(ObjectFetcherReach, AServerRefusedOverTlsIsNamed) {
  for (const testing::TlsRefusal& refusal : testing::kTlsRefusals) {
    for (bool to_file : {false, true}) {
      SCOPED_TRACE(std::string(refusal.name) + (to_file ? ", to a file" : ""));
      testing::TlsServer tls(refusal.alt_name);
      tls.start();
      auto f = create_object_fetcher(testing::test_client_trusting(tls.base(), refusal.trusted ? tls.pem.cert : ""),
                                     "release", tls.base() + "/content/manifests/b1.json", "t0");
      f->clock.sleep = [](std::chrono::nanoseconds) {};
      testing::TempDir tmp;
      auto got = fetch_either(*f, to_file ? "patches/p" : "chunks/ab/abc.zst", to_file, tmp.path());
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(ErrorKind::Network));
      EXPECT_THAT(got.error().chain(),
                  ElementsAre("can't reach the content server " + tls.base(), HasSubstr(refusal.cause)));
    }
  }
}
#endif

// A cancel that arrives while a download waits to try again ends it at
// once, and the install ends as cancelled.
TEST(ObjectFetcherReach, ACancelDuringTheWaitBeforeARetryEndsItAtOnce) {
  ContentServer cs;
  cs.mode = "404";
  auto control = std::make_shared<InstallControl>();
  auto f = create_object_fetcher(testing::test_client(cs.server.base()), "release",
                                 cs.server.base() + "/content/manifests/b1.json", "t0");
  FakeTime time;
  time.on_sleep = [&] { control->cancelled = true; };
  f->clock = time.clock();
  f->control = control;
  auto got = fetch_object(*f, "chunks/ab/abc.zst", kBound);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::Cancelled)) << got.error().report();
  EXPECT_EQ(cs.tokens_seen.size(), 1u);
  EXPECT_LE(std::chrono::nanoseconds(time.ns.load()), std::chrono::milliseconds(100));
}

// Whatever error a download met when the cancel came (a transfer cut off
// mid-way), the install ends as cancelled, the kind the window's event
// reports as cancelled.
TEST(ObjectFetcherReach, ACancelledInstallEndsAsCancelled) {
  engine_testing::FakeContent content;
  Manifest m = engine_testing::make_build("b1", {{"a", testing::random_bytes(5000, 1)}}, content);
  auto control = std::make_shared<InstallControl>();
  content.fault = [&](const std::string&) -> std::optional<Result<std::string>> {
    control->cancelled = true;
    return Result<std::string>(fail("Failure when receiving data from the peer", ErrorKind::Network));
  };
  testing::TempDir dir;
  auto r = install_build(dir.path() / "game", m, false, control, {}, content.fetch());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled)) << r.error().report();
  EXPECT_EQ(r.error().message(), "cancelled");
}

}  // namespace
}  // namespace tv
