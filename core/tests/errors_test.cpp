// Every failure that reaches the player says what failed and where: each
// command of the console is driven into every failing system call it makes
// on the game and data folders (a full disk, a failing drive), one call at a
// time, and its error must name a path or an address, never be a bare
// system error. Once the call works again, the same command brings the game
// folder to exactly what it would have been.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "served_suite.h"
#include "support.h"

namespace tv::e2e {
namespace {

Tree build1() {
  return {
      {"Thornvale.exe", "#!/bin/sh\nexit 0\n"},
      {"data/world.pak", random_bytes(400'000, 1)},
      {"data/old.dat", random_bytes(50'000, 2)},
      {"config/default.ini", "quality=high\n"},
  };
}

Tree build2() {
  Tree t = build1();
  t["data/world.pak"].replace(200'000, 8, "PATCHED!");
  t.erase("data/old.dat");
  t["data/new.dat"] = random_bytes(60'000, 3);
  t["config/default.ini"] = "quality=ultra\n";
  return t;
}

Tree rolled_back() {
  Tree t = build1();
  t["data/new.dat"] = build2().at("data/new.dat");  // added by the update, nothing to go back to
  return t;
}

constexpr const char* kCalls[] = {"open", "opendir", "mkdir", "rename", "unlink", "rmdir",
                                  "read", "write", "fsync", "fallocate"};

class Errors : public ServedSuite<Errors> {
 public:
  static std::vector<ServedBuild> builds() { return {{"B1", build1()}, {"B2", build2(), {"B1"}}}; }

 protected:
  fs::path work() const { return tmp_ / "work"; }
  fs::path game() const { return work() / "game"; }
  CliEnv env() const { return CliEnv(work() / "data"); }
  RunResult cli(const std::string& command, const CliEnv& env) {
    return run_cli({command, "--dir", game().string()}, env);
  }
  void ok(const std::string& command) {
    RunResult r = cli(command, env());
    ASSERT_EQ(r.code, 0) << command << ": " << r.err;
  }
  void copy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::remove_all(to, ec);
    ASSERT_EQ(std::system(("cp -a " + from.string() + " " + to.string()).c_str()), 0);
  }

  // Makes the starting point in work(), keeps a copy of it, then fails each
  // kind of call at each of its occurrences in turn.
  void sweep(const std::string& command, const std::string& channel, const std::function<void()>& prepare,
             const Tree& expected, bool some_fail = true) {
    server_->set_channel("release", "B1");
    fs::create_directories(work());
    prepare();
    server_->set_channel("release", channel);
    const fs::path start = tmp_ / "start";
    copy(work(), start);
    const fs::path hit = tmp_ / "hit";
    int failures = 0;
    for (const char* call : kCalls)
      for (int at = 0;; ++at) {
        const std::string trace = command + " with its " + call + " call " + std::to_string(at) + " failing";
        SCOPED_TRACE(trace);
        copy(start, work());
        fs::remove(hit);
        CliEnv failing = env();
        failing.set("LD_PRELOAD", std::getenv("TV_FAIL_PROBE"));
        const char* asan = std::getenv("ASAN_OPTIONS");
        failing.set("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
        failing.set("TV_FAIL_CALL", call);
        failing.set("TV_FAIL_AT", std::to_string(at));
        failing.set("TV_FAIL_UNDER", work().string());
        failing.set("TV_FAIL_HIT", hit.string());
        RunResult r = cli(command, failing);
        if (!fs::exists(hit)) break;  // the command makes no more such calls
        SCOPED_TRACE("on " + testing::read_file(hit));
        if (r.code != 0) {
          ++failures;
          EXPECT_EQ(r.code, 1) << r.err;
          // After the progress lines, if any.
          std::size_t line = r.err.starts_with("Error: ") ? 0 : r.err.find("\nError: ");
          ASSERT_NE(line, std::string::npos) << r.err;
          if (line != 0) ++line;
          const std::string first = r.err.substr(line + 7, r.err.find('\n', line) - line - 7);
          EXPECT_TRUE(first.find(work().string()) != std::string::npos ||
                      first.find("http://127.0.0.1:") != std::string::npos)
              << "names no path or address: " << r.err;
          EXPECT_NE(first, std::strerror(EIO)) << r.err;
        }
        // Nothing is lost: once the call works, the command ends as it would
        // have, from wherever the failure left the folder. (An index that
        // could not be read counts as none, so an update after it leaves the
        // earlier build's removed files where they are.)
        if (r.code != 0) {
          RunResult again = cli(command, env());
          EXPECT_EQ(again.code, 0) << "after: " << r.err << "again: " << again.err;
        }
        const Tree now = read_tree(game());
        for (const std::string& d : differences(now, expected))
          EXPECT_TRUE(!expected.empty() && now.contains(d) && !expected.contains(d)) << d;
      }
    if (some_fail) {
      EXPECT_GT(failures, 0);
    }
  }

};

TEST_F(Errors, FirstInstall) {
  sweep("install", "B1", [] {}, build1());
}

TEST_F(Errors, UpdateWithReuseAndAPatch) {
  sweep("install", "B2", [&] { ok("install"); }, build2());
}

TEST_F(Errors, VerifyRepairingDamage) {
  sweep("verify", "B1",
        [&] {
          ok("install");
          std::string damaged = build1().at("data/world.pak");
          damaged.replace(1'000, 4, "XXXX");
          testing::rewrite_keeping_time(game() / "data" / "world.pak", damaged);
          fs::remove(game() / "config" / "default.ini");
        },
        build1());
}

TEST_F(Errors, RollBack) {
  sweep("rollback", "B2",
        [&] {
          ok("install");
          server_->set_channel("release", "B2");
          ok("install");
        },
        rolled_back());
}

TEST_F(Errors, Uninstall) {
  sweep("uninstall", "B1", [&] { ok("install"); }, Tree{});
}

// Neither changes the folder, and each reads what it needs forgivingly (an
// index or settings that cannot be read are none): they may fail nowhere,
// but where they fail they say where.
TEST_F(Errors, LaunchAndCheck) {
  sweep("launch", "B1", [&] { ok("install"); }, build1(), false);
  sweep("check", "B1", [&] { ok("install"); }, build1(), false);
}

}  // namespace
}  // namespace tv::e2e
