// A content server that misbehaves the way real networks and caches do,
// through tv-launcher-cli against the reference server: silence at any
// stage of a reply, a transfer that is slow but moving, a body without end
// and a length no object can have.
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "served_suite.h"
#include "support.h"

namespace tv::e2e {
namespace {

class Network : public ServedSuite<Network> {
 public:
  static std::vector<ServedBuild> builds() { return {{"B1", build1()}}; }

 protected:
  void SetUp() override {
    server_->set_faults("{}");
    fs::remove_all(data());
    fs::remove_all(game());
    // Silence ends a download after a second rather than half a minute.
    env_.set("THORNVALE_TEST_STALL_MS", "1000");
  }

  // Two chunks of a large file and two small files.
  static Tree build1() {
    return {{"Thornvale.exe", "game B1"}, {"data/world.pak", random_bytes(600'000, 1)}, {"readme.txt", "hello"}};
  }

  fs::path data() const { return tmp_ / "data"; }
  fs::path game() const { return tmp_ / "game"; }

  // An install to its end, with the most resident memory the program held
  // as it was last seen (KiB; sampled while it runs).
  RunResult install(std::uint64_t* peak_kib = nullptr) {
    std::vector<std::string> args{"install", "--dir", game().string()};
    Child child(cli_program(), args, env_.block, tmp_ / "out");
    const std::string status = "/proc/" + std::to_string(child.pid()) + "/status";
    std::uint64_t peak = 0;
    auto until = std::chrono::steady_clock::now() + 90s;
    while (child.running() && std::chrono::steady_clock::now() < until) {
      std::ifstream in(status);
      for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) peak = std::max<std::uint64_t>(peak, std::stoull(line.substr(6)));
      std::this_thread::sleep_for(5ms);
    }
    if (peak_kib) *peak_kib = peak;
    return child.wait(1s);
  }

  CliEnv env_{data()};
};

// A server that falls silent, before its head, after it or part way through
// a chunk, ends the install with an error that names the content server,
// once each download's attempts are spent; nothing is installed.
TEST_F(Network, AStalledServerEndsTheInstallNamingIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no reply at all", R"({"prefix": "/content/chunks/", "delayMs": 5000})"},
      {"the head, then nothing", R"({"prefix": "/content/chunks/", "stallAfter": 0, "stallMs": 5000})"},
      {"part of a chunk, then nothing", R"({"prefix": "/content/chunks/", "stallAfter": 1000, "stallMs": 5000})"},
  };
  for (const auto& [name, rule] : cases) {
    SCOPED_TRACE(name);
    SetUp();
    server_->set_faults(R"({"rules": [)" + rule + "]}");
    auto started = std::chrono::steady_clock::now();
    RunResult r = install();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("Error: can't reach the content server " + server_->base() + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no data from the server for 1 s"), std::string::npos) << r.err;
    EXPECT_LT(took, 60s);
    EXPECT_TRUE(read_tree(game()).empty());
  }
}

// A transfer that is slow but moving is never cut off: every chunk takes
// several times the stall time-out to arrive, and the install is exact.
TEST_F(Network, ASteadyTrickleCompletesTheInstallExactly) {
  server_->set_faults(R"({"rules": [{"prefix": "/content/chunks/", "bytesPerSecond": 100000}]})");
  RunResult r = install();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_tree(game()), build1());
  for (const json::Value& request : server_->requests("/content/chunks/"))
    EXPECT_EQ(request.find("status")->as_number().text, "200");
}

// A chunk whose body never ends, or whose head announces a length no chunk
// can have, is refused by an error that names the object, and the program
// never holds more than a chunk's worth of it.
TEST_F(Network, AnEndlessOrOversizedBodyIsRefusedInBoundedMemory) {
  struct Case {
    std::string name;
    std::string rule;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a body without end", R"({"prefix": "/content/chunks/", "flood": 805306368})", "failed: the body ran past the "},
      {"a length of 10^12", R"({"prefix": "/content/chunks/", "flood": 805306368, "announce": 1000000000000})",
       "failed: the server announced 1000000000000 bytes, more than the "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    server_->set_faults(R"({"rules": [)" + c.rule + "]}");
    std::uint64_t peak_kib = 0;
    RunResult r = install(&peak_kib);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("Error: download " + server_->base() + "/content/chunks/"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_TRUE(read_tree(game()).empty());
    std::cout << c.name << ": resident memory peaked at " << peak_kib / 1024 << " MiB\n";
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own memory would swamp the figure.
    (void)peak_kib;
#else
    EXPECT_GT(peak_kib, 0u);
    EXPECT_LT(peak_kib, 512u * 1024) << "resident memory reached " << peak_kib / 1024 << " MiB";
#endif
  }
}

}  // namespace
}  // namespace tv::e2e
