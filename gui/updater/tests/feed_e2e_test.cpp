// The self-update over the built-in feed addresses, against the reference
// server on ports of its own, at which this test process aims the feed
// addresses of the test build: its feed is signed with the dev updater key,
// which the dev build trusts.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support.h"
#include "updater/updater.h"

namespace tv::updater {
namespace {

namespace fs = std::filesystem;
using e2e::Devserver;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using tv::testing::TempDir;

// The reference server, with this process's feed addresses aimed at it.
struct Served {
  Served(const fs::path& dir, const std::string& config) : server(dir, config), aimed(server) {}
  Devserver server;
  e2e::AimThisProcess aimed;
};

// The logged requests of one environment's server whose path starts with
// `prefix`. The server logs a request just after answering it, so this waits
// (a while at most) until `at_least` of them are there.
std::vector<std::string> requested(std::uint16_t port, std::string_view prefix, std::size_t at_least = 0) {
  httplib::Client c("127.0.0.1", port);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto res = c.Get("/_control/requests");
    if (!res || res->status != 200) throw std::runtime_error("the reference server did not list its requests");
    std::vector<std::string> out;
    const json::Value log = e2e::parse_json(res->body);
    for (const json::Value& r : log.find("requests")->as_array()) {
      const std::string& path = r.find("path")->as_string();
      if (path.starts_with(prefix)) out.push_back(path);
    }
    if (out.size() >= at_least || std::chrono::steady_clock::now() > until) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string config(const json::Value& production_update, const json::Value& staging_update) {
  return json::write_indented(json::Value::object({
      {"store", "store"},
      {"environments", json::Value::object({
                           {"production", json::Value::object({{"update", production_update}})},
                           {"staging", json::Value::object({{"update", staging_update}})},
                       })},
  }));
}

std::string output_of(const fs::path& program, const fs::path& out_dir) {
  e2e::Child c(program, {}, platform::current_environment(), out_dir);
  e2e::RunResult r = c.wait();
  return r.code == 0 ? r.out : "<exit " + std::to_string(r.code) + ">";
}

class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    tv::testing::write_file(exe_, "#!/bin/sh\necho old\n");
    fs::permissions(exe_, fs::perms(0755));
  }

  Result<std::optional<std::string>> self_update(Environment env, bool install_now) {
    return run_self_update(configured_updater_settings(), feed_address(env), install_now, exe_);
  }

  TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  fs::path exe_ = bin_ / "thornvale_launcher";
};

TEST_F(FeedTest, StagingAsksTheStagingFeedAndNeverTheProductionOne) {
  Served served(dir_ / "server",
                config(json::Value::object({{"version", "0.2.0"}}), json::Value::object({{"version", "0.3.0"}})));
  const std::uint16_t production = served.server.port(), staging = served.server.staging_port();

  auto r = self_update(Environment::staging, true);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(*r, "0.3.0");
  EXPECT_EQ(output_of(exe_, dir_ / "run"), "Thornvale Launcher 0.3.0 (reference server stand-in)\n");
  // Each request is logged once it has been answered, by the thread that
  // served it, so two requests can be logged in either order.
  EXPECT_THAT(requested(staging, "/launcher/", 2),
              UnorderedElementsAre("/launcher/latest.json", "/launcher/download/thornvale-launcher-0.3.0-linux-x86_64"));
  EXPECT_TRUE(requested(production, "/").empty());  // its two are logged, so any other would be too

  // And the other way round.
  r = self_update(Environment::production, false);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(*r, "0.2.0");
  EXPECT_EQ(requested(production, "/", 1), std::vector<std::string>{"/launcher/latest.json"});
  EXPECT_EQ(requested(staging, "/launcher/").size(), 2u);

  // As the window program calls it (only checking: installing would replace this test program).
  r = run_self_update(configured_updater_settings(), Environment::staging, false);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(*r, "0.3.0");
  EXPECT_EQ(requested(staging, "/launcher/latest.json", 2).size(), 2u);
  EXPECT_EQ(requested(production, "/").size(), 1u);
}

TEST_F(FeedTest, ARealExecutableFromTheFeedReplacesTheLauncher) {
  // A real program for the feed to offer: the system's "true".
  const fs::path program = dir_ / "artefact" / "thornvale_launcher";
  fs::create_directories(program.parent_path());
  fs::copy_file("/bin/true", program);
  Served served(dir_ / "server",
                config(json::Value::object({{"version", "0.2.0"}, {"linuxArtefact", program.string()}}),
                       json::Value::object({{"version", "0.2.0"}})));

  auto r = self_update(Environment::production, true);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(*r, "0.2.0");
  EXPECT_EQ(tv::testing::read_file(exe_), tv::testing::read_file(program));
  EXPECT_EQ(output_of(exe_, dir_ / "run"), "");  // it runs, and ends with 0
}

TEST_F(FeedTest, NoUpdateAndAFeedAnswering404) {
  Served served(dir_ / "server", config(json::Value::object({{"version", "0.1.0"}}), json::Value(nullptr)));
  const std::uint16_t production = served.server.port();
  const std::string old = tv::testing::read_file(exe_);

  // The running version offered: nothing to do, nothing downloaded.
  auto r = self_update(Environment::production, true);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_EQ(requested(production, "/launcher/", 1), std::vector<std::string>{"/launcher/latest.json"});

  // Staging publishes nothing: its feed answers 404.
  r = self_update(Environment::staging, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the launcher update feed " + feed_address(Environment::staging) + " answered 404 Not Found");

  // The fault switch does the same to a published feed.
  served.server.set_faults(R"({"rules":[{"path":"/launcher/latest.json","status":404}]})");
  r = self_update(Environment::production, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the launcher update feed " + feed_address(Environment::production) + " answered 404 Not Found");
  EXPECT_EQ(tv::testing::read_file(exe_), old);
}

}  // namespace
}  // namespace tv::updater
