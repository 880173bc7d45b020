// The self-update against an in-process feed and download server, with
// signatures made by Debian's minisign program.
#include "updater/updater.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/test_server.h"
#include "config/build_config.h"
#include "platform/process.h"
#include "platform/system.h"
#include "testing/test_support.h"
#include "updater/install.h"
#include "updater/test_keys.h"
#include "util/codec.h"
#include "util/json.h"

namespace tv::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testing::MinisignKeys;
using testing::SignatureForm;
using tv::testing::TempDir;
using platform::ProcessSpec;
using platform::spawn_process;
using platform::wait_process;

// The old launcher is a shell script, so output_of can tell which version is in place by running
// it.
constexpr std::string_view kOldLauncher = "#!/bin/sh\necho 'Thornvale Launcher 0.1.0'\n";

// Runs a program and returns what it printed.
std::string output_of(const fs::path& program) {
  // The output goes to a file rather than a pipe. In the sh -c script, "$1" and "$2" are the
  // program and the output path, because the "sh" argument before them becomes $0.
  TempDir out;
  ProcessSpec spec;
  spec.program = "sh";
  spec.search_path = true;
  spec.args = {"-c", "\"$1\" > \"$2\"", "sh", program.string(), (out / "out").string()};
  auto child = spawn_process(spec);
  // A failed spawn or wait gives a fixed text that no launcher prints; a non-zero exit status is
  // not checked here.
  if (!child || !wait_process(*child)) return "<did not run>";
  return tv::testing::read_file(out / "out");
}

// A reply that never announces its length: the body comes in chunks.
std::function<void(httplib::Response&)> chunked(std::string body) {
  // Each call sends up to 4096 bytes starting at offset, so a 10,000-byte body goes out as 4096,
  // 4096 and 1808. Once offset reaches the size, done ends the reply.
  return [body](httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
      // The comma operator calls done and then returns true.
      if (offset >= body.size()) return sink.done(), true;
      return sink.write(body.data() + offset, std::min<std::size_t>(4096, body.size() - offset));
    });
  };
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = testing::make_minisign_keys(dir_ / "keys");
    // The new launcher: a real executable, padded so that it is not tiny.
    artefact_ = "#!/bin/sh\necho 'Thornvale Launcher 0.2.0'\nexit 0\n# " +
                hex_encode(as_bytes(tv::testing::random_bytes(50'000, 3))) + "\n";
    // Prehashed is the default form; the first test also tries the legacy one.
    signature_ = sign(keys_, artefact_, SignatureForm::Prehashed);
    fs::create_directories(bin_);
    tv::testing::write_file(exe_, kOldLauncher);
    fs::permissions(exe_, fs::perms(0755));

    // The handlers run outside the lock: one of them may hang.
    server_.server.Get("/launcher/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      // The lock is released before a test handler runs, so a handler that hangs does not stop the
      // test thread from taking mutex_.
      std::unique_lock lock(mutex_);
      if (auto handler = feed_handler_) {
        lock.unlock();
        return handler(res);
      }
      res.set_content(feed_, "application/json");
    });
    server_.server.Get("/download/thornvale_launcher", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      // Every download request is counted before any handler runs, so refused replies count too;
      // tests use this to prove that no download was attempted.
      downloads_++;
      if (auto handler = download_handler_) {
        lock.unlock();
        return handler(res);
      }
      // served_ replaces the body while the feed keeps artefact_'s signature, which makes the two
      // disagree.
      res.set_content(served_.value_or(artefact_), "application/octet-stream");
    });
    server_.start();
    // This must follow start, because download_url needs the server's base address.
    set_feed("0.2.0");  // names the download address, known once the server runs
    // This endpoint is never contacted: self_update passes feed_url() in its place.
    settings_ = {{"https://media.example.invalid/launcher/latest.json"}, keys_.pubkey, "0.1.0"};
  }

  // The data goes through a file because the minisign program signs files; each call overwrites
  // the same file.
  std::string sign(const MinisignKeys& keys, std::string_view data, SignatureForm form) {
    tv::testing::write_file(dir_ / "to-sign", data);
    return testing::minisign_sign(keys, dir_ / "to-sign", form);
  }

  std::string feed_url() const { return server_.base() + std::string(kFeedPath); }
  std::string download_url() const { return server_.base() + "/download/thornvale_launcher"; }

  // The feed's shape: a Windows installer beside the Linux executable.
  void set_feed(std::string_view version) {
    // The Windows entry is there so the tests show that only the linux-x86_64 entry is read.
    set_feed_json(json::Value::object({
        {"version", version},
        {"notes", "Faster downloads"},
        {"pub_date", "2025-06-01T12:00:00Z"},
        {"platforms", json::Value::object({
                          {"windows-x86_64", json::Value::object({{"signature", "c2lnbmF0dXJl"},
                                                                  {"url", "https://example.invalid/setup.exe"}})},
                          {"linux-x86_64", json::Value::object({{"signature", base64_encode(as_bytes(signature_))},
                                                                {"url", download_url()}})},
                      })},
    }));
  }
  void set_feed_json(const json::Value& v) {
    // feed_ is read by the server's thread, so it is written under the same lock.
    std::lock_guard lock(mutex_);
    feed_ = json::write_compact(v);
  }

  Result<std::optional<std::string>> self_update(bool install_now) {
    // options_ is read on each call, so a test that changes it first gets the new bounds.
    return run_self_update(settings_, feed_url(), install_now, exe_, options_);
  }

  // The launcher's folder is exactly as before: the old executable, nothing else.
  void expect_nothing_written() {
    // Comparing the whole map catches both a leftover temporary file and a changed executable.
    EXPECT_EQ(tv::testing::snapshot_tree(bin_),
              (std::map<std::string, std::string>{{"thornvale_launcher", std::string(kOldLauncher)}}));
    // Running the file also proves that it is still intact and executable.
    EXPECT_EQ(output_of(exe_), "Thornvale Launcher 0.1.0\n");
  }

  TempDir dir_;
  MinisignKeys keys_;
  std::string artefact_, signature_;
  // Members are initialized in declaration order, so dir_ exists before bin_ and exe_ are built
  // from it.
  fs::path bin_ = dir_ / "bin";
  fs::path exe_ = bin_ / "thornvale_launcher";
  UpdaterSettings settings_;
  UpdaterOptions options_;

  std::mutex mutex_;  // guards what the server's handlers read
  std::string feed_;
  std::function<void(httplib::Response&)> feed_handler_, download_handler_;
  std::optional<std::string> served_;
  // It is atomic because tests read it without the lock while the server's thread increments it.
  std::atomic<int> downloads_ = 0;
  // Members are destroyed in reverse order, so the server stops first, before the handlers' state
  // and the temporary folder go away.
  tv::testing::TestServer server_;  // last, so it stops before what it reads goes away
};

TEST_F(UpdaterTest, AGoodUpdateReplacesTheExecutable) {
  for (SignatureForm form : {SignatureForm::Prehashed, SignatureForm::Legacy}) {
    SCOPED_TRACE(form == SignatureForm::Prehashed ? "prehashed" : "legacy");
    // Each pass starts again from the old launcher, with mode 0750, so the second form also
    // replaces an old file and the check that the mode is kept means something.
    tv::testing::write_file(exe_, kOldLauncher);
    fs::permissions(exe_, fs::perms(0750));
    signature_ = sign(keys_, artefact_, form);
    set_feed("0.2.0");

    auto r = self_update(true);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(*r, "0.2.0");
    EXPECT_EQ(tv::testing::read_file(exe_), artefact_);
    // Executable by whoever could run the old one, and nothing left beside it.
    EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0750));
    // One entry means no temporary file was left beside the executable.
    EXPECT_EQ(tv::testing::snapshot_tree(bin_).size(), 1u);
    EXPECT_EQ(output_of(exe_), "Thornvale Launcher 0.2.0\n");
  }
  // One download for each of the two signature forms.
  EXPECT_EQ(downloads_, 2);
}

TEST_F(UpdaterTest, AnExecutableWithoutExecuteBitsBecomesExecutable) {
  fs::permissions(exe_, fs::perms(0644));
  ASSERT_TRUE(self_update(true));
  // The test expects 0755 after 0644: the read bits are kept and execute bits are added.
  EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0755));
}

TEST_F(UpdaterTest, OnlyANewerVersionIsAnUpdate) {
  struct Case {
    std::string offered;
    std::optional<std::string> answer;
  };
  // "0.10.0" shows that numbers are compared as numbers, not as text. "1.0.0-beta" is newer
  // despite being a pre-release, and the answer is the feed's text as it stands, including
  // "+ci.1".
  const std::vector<Case> cases = {
      {"0.1.0", std::nullopt},       {"0.0.9", std::nullopt},      {"0.1.0+build.7", std::nullopt},
      {"0.1.0-rc.1", std::nullopt},  {"0.2.0", "0.2.0"},           {"0.1.1", "0.1.1"},
      {"0.10.0", "0.10.0"},          {"1.0.0-beta", "1.0.0-beta"}, {"0.2.0+ci.1", "0.2.0+ci.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    set_feed(c.offered);
    auto r = self_update(false);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(*r, c.answer);
  }
  // Asked to install while nothing newer is offered: nothing is downloaded.
  set_feed("0.1.0");
  auto r = self_update(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  // Zero over the whole test: no case, including the install request, fetched the artefact.
  EXPECT_EQ(downloads_, 0);
  expect_nothing_written();
}

TEST_F(UpdaterTest, CheckingNeverDownloads) {
  auto r = self_update(false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "0.2.0");
  // A check finds 0.2.0 but fetches nothing beyond the feed.
  EXPECT_EQ(downloads_, 0);
  expect_nothing_written();
}

TEST_F(UpdaterTest, AnUpdateThatDoesNotVerifyIsRefusedWithNothingWritten) {
  const MinisignKeys other = testing::make_minisign_keys(dir_ / "other");
  std::string one_byte_changed = artefact_;
  // XOR with 0x20 flips one bit of the middle byte, so the size stays the same and only the
  // signature check can catch the change.
  one_byte_changed[one_byte_changed.size() / 2] ^= 0x20;
  std::string comment_changed = signature_;
  // 27 is the length of the searched text, so the index lands just after the colon; XOR 0x01 turns
  // a digit into its neighbour, for example '4' into '5', so the signature file stays well formed.
  comment_changed[comment_changed.find("trusted comment: timestamp:") + 27] ^= 0x01;  // one digit

  struct Case {
    std::string name;
    std::optional<std::string> served;
    std::string signature;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the artefact changed by one byte", one_byte_changed, signature_,
       "the launcher update's signature does not verify"},
      {"a signature by another key", std::nullopt, sign(other, artefact_, SignatureForm::Prehashed),
       "the launcher update is signed with another key"},
      {"a legacy signature by another key", std::nullopt, sign(other, artefact_, SignatureForm::Legacy),
       "the launcher update is signed with another key"},
      {"the trusted comment changed by one character", std::nullopt, comment_changed,
       "the launcher update's trusted comment does not verify"},
      {"no signature file at all", std::nullopt, "not a signature\n",
       "the launcher update's signature is not a minisign signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      // served_ is read by the server's thread, so it is set under the lock; a nullopt serves the
      // real artefact.
      served_ = c.served;
    }
    // signature_ is read only by set_feed on this thread, so it needs no lock.
    signature_ = c.signature;
    set_feed("0.2.0");
    auto r = self_update(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    expect_nothing_written();
  }
}

TEST_F(UpdaterTest, ASignatureThatIsNotBase64IsRefusedBeforeTheDownload) {
  set_feed_json(json::Value::object({
      {"version", "0.2.0"},
      {"platforms", json::Value::object({{"linux-x86_64", json::Value::object({{"signature", "%%%"},
                                                                               {"url", download_url()}})}})},
  }));
  auto r = self_update(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the launcher update's signature is not a minisign signature");
  // No download proves that the signature is decoded before anything is fetched.
  EXPECT_EQ(downloads_, 0);
  expect_nothing_written();
}

TEST_F(UpdaterTest, NoNetwork) {
  // A port that was free a moment ago and that nobody listens on.
  int closed_port = 0;
  {
    // Binding to port 0, which sin_port holds after zero-initialization, lets the system pick a
    // free port; getsockname reads which one it picked, and closing the socket leaves nobody
    // listening on it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    closed_port = ntohs(addr.sin_port);
    ::close(fd);
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/launcher/latest.json", closed_port);
  // Both modes fail at the feed, before any install step.
  for (bool install_now : {false, true}) {
    auto r = run_self_update(settings_, url, install_now, exe_, options_);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("can't reach the launcher update feed " + url + ": "));
    EXPECT_TRUE(r.error().is(ErrorKind::Network));
  }
  expect_nothing_written();
}

TEST_F(UpdaterTest, AHostileFeedIsAClearErrorAndNothingIsWritten) {
  // 64 KiB is 65536 bytes, the number the expected texts name.
  options_.max_feed_bytes = 64 * 1024;
  const std::string url = feed_url();
  // 200,000 spaces followed by a valid object is still valid JSON, so only the size limit can
  // refuse it: 200,019 bytes against 65536.
  const std::string huge = std::string(200'000, ' ') + R"({"version":"0.2.0"})";
  struct Case {
    std::string name;
    std::function<void(httplib::Response&)> reply;
    std::string error;
  };
  auto body = [](int status, std::string text) {
    return [status, text](httplib::Response& res) {
      res.status = status;
      res.set_content(text, "application/json");
    };
  };
  auto feed = [&](json::Value v) { return body(200, json::write_compact(v)); };
  // Version 0.2.0 with one platform's entry.
  auto offering = [&](std::string platform, json::Object entry) {
    return feed(json::Value::object(
        {{"version", "0.2.0"}, {"platforms", json::Value::object({{std::move(platform), json::Value(std::move(entry))}})}}));
  };
  // The 404 body is ignored; the text comes from the status alone.
  const std::vector<Case> cases = {
      {"answering 404", body(404, R"({"error":{"code":"not_found","message":"No launcher update is published."}})"),
       "the launcher update feed " + url + " answered 404 Not Found"},
      {"answering 500", body(500, ""), "the launcher update feed " + url + " answered 500 Internal Server Error"},
      {"huge, announced", body(200, huge), "the launcher update feed " + url + " is larger than 65536 bytes"},
      {"huge, never announced", chunked(huge), "the launcher update feed " + url + " is larger than 65536 bytes"},
      {"not JSON", body(200, "<html><body>Moved</body></html>"),
       "the launcher update feed " + url + " is not JSON: "},
      {"JSON, not an object", body(200, R"(["0.2.0"])"),
       "the launcher update feed " + url + " is not valid: it is not an object"},
      {"no version", feed(json::Value::object({{"platforms", json::Value::object({})}})),
       "the launcher update feed " + url + " is not valid: it has no \"version\" text"},
      {"a version that is a number", feed(json::Value::object({{"version", 2}})),
       "the launcher update feed " + url + " is not valid: it has no \"version\" text"},
      {"a version that is not semantic", feed(json::Value::object({{"version", "0.2"}})),
       "the launcher update feed offers the version \"0.2\", which is not a semantic version"},
      {"a version with a prefix", feed(json::Value::object({{"version", "v0.2.0"}})),
       "the launcher update feed offers the version \"v0.2.0\", which is not a semantic version"},
      {"a newer version for Windows only",
       offering("windows-x86_64", {{"signature", "c2ln"}, {"url", "https://example.invalid/s.exe"}}),
       "the launcher update feed offers 0.2.0 but no download for linux-x86_64"},
      {"an entry without a signature", offering("linux-x86_64", {{"url", "https://example.invalid/l"}}),
       "the launcher update feed offers 0.2.0 but no download for linux-x86_64"},
      {"a download that is a local file", offering("linux-x86_64", {{"signature", "c2ln"}, {"url", "file:///etc/passwd"}}),
       "the launcher update feed " + url + " is not valid: its download address file:///etc/passwd is not http or https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      feed_handler_ = c.reply;
    }
    // Each case runs in both modes; StartsWith is used because the "not JSON" cause comes from the
    // parser.
    for (bool install_now : {false, true}) {
      auto r = self_update(install_now);
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), StartsWith(c.error));
    }
  }
  // No case reached the download, not even with install_now set.
  EXPECT_EQ(downloads_, 0);
  expect_nothing_written();
}

TEST_F(UpdaterTest, TheBuiltInBoundsHold) {
  // A feed of 2 MiB against the default limit.
  {
    std::lock_guard lock(mutex_);
    // 2 << 20 is 2,097,152 bytes against the default limit of 1 << 20, which is 1,048,576. It is
    // sent chunked, so only counting the bytes can refuse it.
    feed_handler_ = chunked(std::string(2 << 20, ' '));
  }
  auto r = self_update(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the launcher update feed " + feed_url() + " is larger than 1048576 bytes");

  // A feed that never answers ends with its time-out (shortened here).
  {
    std::lock_guard lock(mutex_);
    feed_handler_ = [this](httplib::Response&) { server_.hang(); };
  }
  // The time-out is shortened so the hanging handler ends the test in about 300 ms.
  options_.feed_timeout = std::chrono::milliseconds(300);
  r = self_update(true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("can't reach the launcher update feed " + feed_url() + ": "));
  EXPECT_EQ(downloads_, 0);
  expect_nothing_written();
}

TEST_F(UpdaterTest, AHostileDownloadIsAClearErrorAndNothingIsWritten) {
  const std::string url = download_url();
  const std::string artefact = artefact_;
  struct Case {
    std::string name;
    std::function<void(httplib::Response&)> reply;
    std::uint64_t limit;
    std::string error;
  };
  // Cases that test the limit use size - 1, one byte less than the real artefact.
  const std::uint64_t size = artefact.size();
  const std::vector<Case> cases = {
      {"answering 404",
       [](httplib::Response& res) {
         res.status = 404;
         res.set_content(R"({"error":{"code":"not_found","message":"Not found."}})", "application/json");
       },
       size, "the launcher update download " + url + " answered 404 Not Found"},
      {"announcing more than the limit",
       [artefact](httplib::Response& res) { res.set_content(artefact, "application/octet-stream"); }, size - 1,
       fmt::format("the launcher update download {} is larger than {} bytes", url, size - 1)},
      {"sending more than the limit without announcing it", chunked(artefact), size - 1,
       fmt::format("the launcher update download {} is larger than {} bytes", url, size - 1)},
      // What comes after the announced length is never taken: the bytes
      // before it are not the signed file.
      {"sending more than it announced",
       [artefact](httplib::Response& res) {
         // This announces 100 bytes fewer than it writes. The client keeps only the announced
         // length, and the shortened file then fails verification instead of being accepted.
         res.set_content_provider(artefact.size() - 100, "application/octet-stream",
                                  [artefact](std::size_t, std::size_t, httplib::DataSink& sink) {
                                    return sink.write(artefact.data(), artefact.size());
                                  });
       },
       size, "the launcher update's signature does not verify"},
      {"ending before what it announced",
       [artefact](httplib::Response& res) {
         // This writes half of the announced length and then returns false to abort, which the
         // client sees as a transport failure.
         res.set_content_provider(artefact.size(), "application/octet-stream",
                                  [artefact](std::size_t, std::size_t, httplib::DataSink& sink) {
                                    sink.write(artefact.data(), artefact.size() / 2);
                                    return false;
                                  });
       },
       size, "can't reach the launcher update download " + url + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      download_handler_ = c.reply;
    }
    // The limit is set for each case; cases that do not test it allow exactly the artefact's size.
    options_.max_download_bytes = c.limit;
    auto r = self_update(true);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.error));
    expect_nothing_written();
  }
}

TEST_F(UpdaterTest, TheDownloadGoesToAFileBesideTheLauncherWhichGoesWhenRefused) {
  // Half way through the download, what has arrived is on disk beside the
  // launcher, not in memory; the update then fails its check and the file
  // is removed.
  std::string changed = artefact_;
  // The last byte is changed, so the signature fails only once the whole file has arrived.
  changed.back() ^= 0x01;
  std::vector<std::map<std::string, std::string>> seen;
  {
    std::lock_guard lock(mutex_);
    // seen is captured by reference and filled on the server's thread; it is read only after
    // self_update returns.
    download_handler_ = [&, changed](httplib::Response& res) {
      res.set_content_provider(changed.size(), "application/octet-stream",
                               [&, changed](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // This happens once, at the halfway point. It waits up to 200 ×
                                 // 10 ms, that is 2 s, for a second entry to appear in bin_, then
                                 // 50 ms more so that written bytes reach the file.
                                 if (offset >= changed.size() / 2 && seen.empty()) {
                                   // Let the client take what was sent so far.
                                   for (int i = 0; i < 200 && tv::testing::snapshot_tree(bin_).size() < 2 ; ++i)
                                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                   std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                   seen.push_back(tv::testing::snapshot_tree(bin_));
                                 }
                                 // 8192-byte pieces, so half the file is sent over many calls.
                                 const std::size_t n = std::min<std::size_t>(8192, changed.size() - offset);
                                 return sink.write(changed.data() + offset, n);
                               });
    };
  }
  auto r = self_update(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the launcher update's signature does not verify");
  ASSERT_EQ(seen.size(), 1u);
  // The temporary name is a dot, the executable's name, ".update" and the process id; for example,
  // process 4321 gives ".<name>.update4321".
  const std::string partial = "." + exe_.filename().string() + ".update" + std::to_string(platform::current_process_id());
  ASSERT_EQ(seen[0].count(partial), 1u);
  EXPECT_GT(seen[0][partial].size(), 0u);
  // What was on disk is a prefix of what was sent, so the bytes went to that file as they arrived.
  EXPECT_TRUE(changed.starts_with(seen[0][partial]));
  expect_nothing_written();
}

TEST_F(UpdaterTest, BytesBeyondTheAnnouncedLengthAreNeverTaken) {
  {
    std::lock_guard lock(mutex_);
    const std::string artefact = artefact_;
    download_handler_ = [artefact](httplib::Response& res) {
      res.set_content_provider(artefact.size(), "application/octet-stream",
                               [artefact](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 // Each call offers 100,000 'x' bytes past the announced length;
                                 // the install succeeding with exactly artefact_ shows they were
                                 // dropped.
                                 return sink.write((artefact + std::string(100'000, 'x')).data(),
                                                   artefact.size() + 100'000);
                               });
    };
  }
  auto r = self_update(true);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(tv::testing::read_file(exe_), artefact_);
}

// Makes a folder unwritable even for root (which ignores the mode): the
// immutable attribute where the file system has it.
class Unwritable {
 public:
  explicit Unwritable(fs::path dir) : dir_(std::move(dir)) {
    // Root ignores modes, so if the folder is still writable, +i is tried and counted only when it
    // really blocks writes.
    fs::permissions(dir_, fs::perms(0555));
    if (writable()) immutable_ = chattr("+i") && !writable();
  }
  ~Unwritable() {
    // +i is removed only if it was set here, and the mode is restored so the temporary folder can
    // be deleted.
    if (immutable_) chattr("-i");
    fs::permissions(dir_, fs::perms(0755));
  }
  bool holds() { return !writable(); }

 private:
  bool writable() {
    const fs::path probe = dir_ / ".probe";
    // The probe is a subfolder created and removed at once, so the folder is left as it was.
    if (::mkdir(probe.c_str(), 0700) != 0) return false;
    ::rmdir(probe.c_str());
    return true;
  }
  bool chattr(const char* flag) {
    ProcessSpec spec{"chattr", {flag, dir_.string()}, std::nullopt, std::nullopt, true};
    auto child = spawn_process(spec);
    if (!child) return false;
    auto code = wait_process(*child);
    // Only an exit status of 0 counts as success.
    return code && *code == 0;
  }
  fs::path dir_;
  bool immutable_ = false;
};

TEST_F(UpdaterTest, AFolderThatCannotBeWrittenLeavesTheLauncherAsItWas) {
  Unwritable guard(bin_);
  // Without either mode or +i holding, the test cannot make its point, so it is skipped rather
  // than failed.
  if (!guard.holds()) GTEST_SKIP() << "cannot make a folder unwritable here";
  auto r = self_update(true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("can't write the launcher update to " + bin_.string() + ": "));
  // Refused before the download: the update is written beside the launcher as it arrives.
  EXPECT_EQ(downloads_, 0);
  expect_nothing_written();
}

TEST_F(UpdaterTest, AMissingExecutableIsAnErrorAndNothingIsCreated) {
  fs::remove(exe_);
  auto r = self_update(true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("can't find the running launcher " + exe_.string() + ": "));
  // Empty means no temporary file was created for a file that does not exist.
  EXPECT_TRUE(tv::testing::snapshot_tree(bin_).empty());
}

TEST(UpdaterBuild, RefusesBadSettings) {
  TempDir dir;
  const MinisignKeys keys = testing::make_minisign_keys(dir.path());
  const std::string feed = "https://media.example.invalid/launcher/latest.json";
  struct Case {
    std::string name;
    UpdaterSettings settings;
    std::string endpoint;
    std::string error;
  };
  // Each case fails exactly one check, so the order of the checks in build decides the expected
  // text.
  const std::vector<Case> cases = {
      {"no key built in", {{}, "", "0.1.0"}, feed, "the launcher's update key is not a minisign public key"},
      {"a key that is not minisign's", {{}, "bm90IGEga2V5", "0.1.0"}, feed,
       "the launcher's update key is not a minisign public key"},
      {"a running version that is not semantic", {{}, keys.pubkey, "0.1"}, feed,
       "the launcher's version 0.1 is not a semantic version"},
      {"a feed that is not a web address", {{}, keys.pubkey, "0.1.0"}, "ftp://media.example.invalid/latest.json",
       "the launcher update feed address ftp://media.example.invalid/latest.json is not an http or https address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = Updater::build(c.settings, c.endpoint);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), c.error);
  }
  // Port 1 is never contacted, because build makes no request.
  auto u = Updater::build({{feed}, keys.pubkey, "0.1.0"}, "http://127.0.0.1:1/launcher/latest.json");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->endpoint(), "http://127.0.0.1:1/launcher/latest.json");  // in place of the configured one
}

TEST(UpdaterSettingsTest, TheBuiltInSettings) {
  const UpdaterSettings s = configured_updater_settings();
  // This is the version of the build under test.
  EXPECT_EQ(s.version, "0.1.0");
  EXPECT_EQ(s.pubkey, build::kUpdaterPublicKey);
  EXPECT_EQ(s.endpoints, std::vector<std::string>{std::string(build::kMediaOriginProduction) + "/launcher/latest.json"});
  EXPECT_EQ(feed_address(Environment::production), std::string(build::kMediaOriginProduction) + "/launcher/latest.json");
  EXPECT_EQ(feed_address(Environment::staging), std::string(build::kMediaOriginStaging) + "/launcher/latest.json");
  EXPECT_NE(feed_address(Environment::production), feed_address(Environment::staging));
}

TEST(UpdaterSettingsTest, ReadsThePluginSettingsOfTheConfiguration) {
  const std::string text = json::write_compact(json::Value::object({
      {"endpoints", json::Array{std::string(build::kMediaOriginProduction) + "/launcher/latest.json"}},
      {"pubkey", build::kUpdaterPublicKey},
      {"windows", json::Value::object({{"installMode", "passive"}})},
  }));
  auto s = read_updater_settings(text, build::kVersion);
  ASSERT_TRUE(s) << s.error().report();
  const UpdaterSettings built_in = configured_updater_settings();
  EXPECT_EQ(s->endpoints, built_in.endpoints);
  EXPECT_EQ(s->pubkey, built_in.pubkey);
  EXPECT_EQ(s->version, "0.1.0");

  // In order: not JSON, not an object, no pubkey, a pubkey that is a number, and endpoints that
  // are not a list.
  for (const char* bad : {"", "[]", R"({"endpoints": []})", R"({"pubkey": 7})", R"({"pubkey": "k", "endpoints": "x"})"}) {
    SCOPED_TRACE(bad);
    auto r = read_updater_settings(bad, "0.1.0");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("the launcher's updater settings are not valid: "));
  }
}

TEST(RunningExecutable, IsThisTestProgram) {
  auto p = running_executable();
  ASSERT_TRUE(p) << p.error().report();
  // The test program's own file name, which shows the lookup finds the running program and not the
  // launcher.
  EXPECT_EQ(p->filename(), "tv_updater_tests");
  EXPECT_TRUE(fs::is_regular_file(*p));
}

}  // namespace
}  // namespace tv::updater
