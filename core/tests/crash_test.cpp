// Crash safety as the player sees it: an update killed at a random moment
// and started again ends with exactly the new build, and a verify afterwards
// accepts every file without downloading anything.
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "support.h"

namespace tv::e2e {
namespace {

constexpr int kTrials = 30;
constexpr std::uint64_t kSeed = 20240611;

Tree old_build() {
  Tree t;
  for (int i = 0; i < 24; ++i) t["data/pak" + std::to_string(i) + ".pak"] = random_bytes(150'000 + i * 20'000, 100 + i);
  for (int i = 0; i < 12; ++i) t["config/c" + std::to_string(i) + ".ini"] = "setting=" + std::to_string(i) + "\n";
  t["Thornvale.exe"] = "game old";
  t["movies/intro.bik"] = random_bytes(1'500'000, 7);
  return t;
}

Tree new_build() {
  Tree t = old_build();
  for (int i = 0; i < 24; i += 3) t["data/pak" + std::to_string(i) + ".pak"].replace(40'000, 6, "CHANGE");
  for (int i = 1; i < 24; i += 6) t["data/pak" + std::to_string(i) + ".pak"] = random_bytes(180'000, 900 + i);
  for (int i = 0; i < 3; ++i) t.erase("config/c" + std::to_string(i) + ".ini");
  for (int i = 0; i < 3; ++i) t["added/new" + std::to_string(i) + ".dat"] = random_bytes(250'000, 500 + i);
  t["Thornvale.exe"] = "game new";
  t["movies/intro.bik"].replace(700'000, 4, "EDIT");
  return t;
}

void copy_preserving(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::create_directories(to.parent_path());
  Child cp("/bin/cp", {"-a", from.string(), to.string()}, current_environment(), to.parent_path() / "cp-out");
  ASSERT_EQ(cp.wait(60s).code, 0);
}

// Runs an install killed at a random moment, then again to its end, kTrials
// times, each from the start that `prepare` makes in `work`; checks that every
// run ends with exactly `expected` and that a verify then downloads nothing.
void kill_at_random_moments(const fs::path& root, Devserver& server, const std::function<void()>& prepare,
                            const Tree& expected) {
  fs::path work = root / "work";
  // How long an undisturbed install takes, so that the kills spread over it.
  auto timed_install = [&] {
    prepare();
    CliEnv env(work / "data");
    auto start = std::chrono::steady_clock::now();
    RunResult r = run_cli({"install", "--dir", (work / "game").string()}, env);
    EXPECT_EQ(r.code, 0) << r.err;
    return std::chrono::steady_clock::now() - start;
  };
  auto full = timed_install();
  ASSERT_EQ(read_tree(work / "game"), expected);

  // The machine's load changes while the trials run (other tests share it),
  // so a run that ends before its kill also narrows the window: it took less
  // than that delay, and later kills are drawn below it.
  std::mt19937_64 rng(kSeed);
  long window_us = std::chrono::duration_cast<std::chrono::microseconds>(full).count();
  int finished_before_kill = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    long delay = std::uniform_int_distribution<long>(0, window_us)(rng);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", killed after " + std::to_string(delay) + " us");
    prepare();
    CliEnv env(work / "data");
    std::vector<std::string> install{"install", "--dir", (work / "game").string()};
    {
      Child victim(cli_program(), install, env.block, root / "victim");
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      if (!victim.running()) {
        ++finished_before_kill;
        window_us = delay;
      }
      victim.kill(SIGKILL);
      victim.wait();
    }

    RunResult again = run_cli(install, env);
    ASSERT_EQ(again.code, 0) << again.err;
    ASSERT_EQ(read_tree(work / "game"), expected);
    EXPECT_FALSE(fs::exists(work / "game" / ".thornvale" / "swap-journal.json"));

    server.clear_requests();
    RunResult verify = run_cli({"verify", "--dir", (work / "game").string()}, env);
    ASSERT_EQ(verify.code, 0) << verify.err;
    json::Value summary = parse_json(verify.out);
    EXPECT_EQ(summary.find("build")->as_string(), "NEW");
    EXPECT_EQ(summary.find("changedFiles")->as_number().text, "0");
    EXPECT_EQ(summary.find("downloadedBytes")->as_number().text, "0");
    EXPECT_TRUE(server.requests("/content/chunks/").empty());
    EXPECT_TRUE(server.requests("/content/patches/").empty());
  }
  std::cout << "install took " << std::chrono::duration_cast<std::chrono::milliseconds>(full).count() << " ms; "
            << finished_before_kill << " of " << kTrials << " runs had finished before their kill\n";
  EXPECT_LT(finished_before_kill, kTrials / 2) << "the kills should mostly land inside the install";
}

TEST(CrashSafety, UpdateKilledAtRandomMomentsRecoversOnTheNextRun) {
  testing::TempDir root;
  fs::path store = root / "store";
  write_tree(root / "old", old_build());
  write_tree(root / "new", new_build());
  make_build(root / "old", store, "OLD");
  make_build(root / "new", store, "NEW", {"OLD"});
  Devserver server(root / "server", server_config(store, "OLD"));

  // The old build installed once; every trial starts from a copy of it.
  fs::path pristine = root / "pristine";
  {
    CliEnv env(pristine / "data");
    RunResult r = run_cli({"install", "--dir", (pristine / "game").string()}, env);
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(read_tree(pristine / "game"), old_build());
  }
  server.set_channel("release", "NEW");
  kill_at_random_moments(root.path(), server, [&] { copy_preserving(pristine, root / "work"); }, new_build());
}

// A first install writes its files straight from the downloaded chunks; a
// kill leaves them partly written in staging, and the next run proves and
// keeps what they hold.
TEST(CrashSafety, FirstInstallKilledAtRandomMomentsRecoversOnTheNextRun) {
  testing::TempDir root;
  fs::path store = root / "store";
  write_tree(root / "new", new_build());
  make_build(root / "new", store, "NEW");
  Devserver server(root / "server", server_config(store, "NEW"));
  kill_at_random_moments(
      root.path(), server,
      [&] {
        std::error_code ec;
        fs::remove_all(root / "work", ec);
        fs::create_directories(root / "work");
      },
      new_build());
}

}  // namespace
}  // namespace tv::e2e
