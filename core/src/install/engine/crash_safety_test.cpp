// An update cut short at every step it takes, before, while and after the
// journal is written: no live file is ever partly written, and the next run
// always ends with exactly the new build's files and a matching index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "install/engine/engine.h"
#include "platform/files.h"
#include "testing/test_builds.h"

namespace tv {
namespace {

using namespace tv::engine_testing;
namespace fs = std::filesystem;

struct Update {
  FakeContent server;
  std::string big = random_bytes(2'500'000, 31);
  std::vector<FileSpec> v1 = {
      {"Game/big.bin", big},
      {"Game/patched.bin", random_bytes(600'000, 32)},
      {"same.txt", "unchanged"},
      {"gone/old.txt", "removed in the update"},
      {"gone/older.txt", "removed too"},
  };
  std::vector<FileSpec> v2 = {
      {"Game/big.bin", big.substr(0, 1'000'000) + "inserted" + big.substr(1'000'000)},
      {"Game/patched.bin", v1[1].content.substr(0, 300'000) + "patched" + v1[1].content.substr(300'000)},
      {"same.txt", "unchanged"},
      {"New/Deep/added.bin", random_bytes(400'000, 33)},
  };
  Manifest m1 = make_build("b1", v1, server);
  Manifest m2 = [this] {
    Manifest m = make_build("b2", v2, server);
    add_patch(m, "Game/patched.bin", "b1", v1[1].content, v2[1].content, "patches/patched", server);
    return m;
  }();
};

// Every live file is whole: absent, or the first or the second build's copy.
void expect_no_torn_file(const fs::path& dir, const Update& u) {
  auto old_tree = tree_of(u.v1), new_tree = tree_of(u.v2);
  for (auto& [path, content] : read_tree(dir)) {
    bool whole = (old_tree.contains(path) && old_tree[path] == content) ||
                 (new_tree.contains(path) && new_tree[path] == content);
    EXPECT_TRUE(whole) << path << " is neither build's copy";
  }
}

void expect_finished(const fs::path& dir, const Update& u) {
  EXPECT_EQ(read_tree(dir), tree_of(u.v2));
  InstallIndex index = load_install_index(dir);
  EXPECT_EQ(index.build, "b2");
  ASSERT_TRUE(index.manifest);
  EXPECT_EQ(*index.manifest, u.m2);
  ASSERT_EQ(index.files.size(), u.m2.files.size());
  for (auto& f : u.m2.files) {
    auto meta = platform::file_metadata(join_manifest_path(dir, f.path));
    ASSERT_TRUE(meta) << f.path;
    EXPECT_EQ(index.files.at(f.path), (IndexedFile{meta->size, meta->mtime, f.sha256})) << f.path;
  }
  EXPECT_FALSE(fs::exists(journal_path(dir)));
  EXPECT_FALSE(fs::exists(chunks_dir(dir)));
  // What the update replaced or removed can be rolled back to.
  auto previous = read_tree(previous_dir(dir));
  for (auto& f : u.v1)
    if (f.path != "same.txt") {
      EXPECT_EQ(previous[f.path], f.content) << f.path;
    }
}

// Runs the update with `opts`, checks the state it left, then runs it again
// without faults and checks the result.
void interrupt_then_finish(const std::string& what, RunOptions opts, bool before_journal) {
  SCOPED_TRACE(what);
  testing::TempDir tmp;
  Update u;
  auto dir = tmp / "game";
  ASSERT_TRUE(run_install(dir, u.m1, u.server).result);

  InstallRun cut = run_install(dir, u.m2, u.server, opts);
  expect_no_torn_file(dir, u);
  if (before_journal && !cut.result) {
    EXPECT_EQ(read_tree(dir), tree_of(u.v1));
    EXPECT_EQ(load_install_index(dir).build, "b1");
    EXPECT_FALSE(fs::exists(journal_path(dir)));
  }

  u.server.fault = nullptr;
  InstallRun next = run_install(dir, u.m2, u.server);
  ASSERT_TRUE(next.result) << next.result.error().report();
  expect_finished(dir, u);
}

Error crash() { return Error("crashed here"); }

TEST(CrashSafety, CancelAtEveryReport) {
  std::size_t reports = 0;
  {
    testing::TempDir tmp;
    Update u;
    ASSERT_TRUE(run_install(tmp / "game", u.m1, u.server).result);
    reports = run_install(tmp / "game", u.m2, u.server).reports.size();
  }
  ASSERT_GT(reports, 10u);
  for (std::size_t k = 0; k < reports; ++k) {
    RunOptions opts;
    opts.on_report = [k, n = std::make_shared<std::size_t>(0)](const InstallProgress&, InstallControl& ctl) {
      if ((*n)++ == k) ctl.cancelled = true;
    };
    interrupt_then_finish("cancel at report " + std::to_string(k), opts, true);
  }
}

TEST(CrashSafety, FetchFailureAtEveryObject) {
  for (std::size_t n = 0; n < 8; ++n) {
    // The n-th request fails.
    auto seen = std::make_shared<std::atomic<std::size_t>>(0);
    testing::TempDir tmp;
    Update u;
    auto dir = tmp / "game";
    ASSERT_TRUE(run_install(dir, u.m1, u.server).result);
    u.server.fault = [seen, n](const std::string& key) -> std::optional<Result<std::string>> {
      if ((*seen)++ == n) return fail("could not download " + key);
      return std::nullopt;
    };
    InstallRun cut = run_install(dir, u.m2, u.server);
    SCOPED_TRACE("fetch " + std::to_string(n));
    if (seen->load() > n) {
      ASSERT_FALSE(cut.result);
      EXPECT_EQ(read_tree(dir), tree_of(u.v1));
    }
    u.server.fault = nullptr;
    InstallRun next = run_install(dir, u.m2, u.server);
    ASSERT_TRUE(next.result) << next.result.error().report();
    expect_finished(dir, u);
  }
}

TEST(CrashSafety, CrashAtEachPointOfFinishing) {
  for (auto point : {kPointBeforePreviousRemoved, kPointBeforeJournal, kPointBeforeCommit, kPointAfterCommit}) {
    RunOptions opts;
    opts.hooks.interrupt = [point](std::string_view at) -> Result<void> {
      if (at == point) return fail(crash());
      return {};
    };
    bool before = point == kPointBeforePreviousRemoved || point == kPointBeforeJournal;
    interrupt_then_finish(std::string(point), opts, before);
  }
}

TEST(CrashSafety, TornJournalWriteLeavesTheInstalledBuild) {
  // A crash inside the atomic write leaves only its temporary sibling.
  RunOptions opts;
  opts.hooks.interrupt = [&](std::string_view at) -> Result<void> {
    if (at != kPointBeforeJournal) return {};
    return fail(crash());
  };
  testing::TempDir tmp;
  Update u;
  auto dir = tmp / "game";
  ASSERT_TRUE(run_install(dir, u.m1, u.server).result);
  ASSERT_FALSE(run_install(dir, u.m2, u.server, opts).result);
  testing::write_file(launcher_dir(dir) / "swap-journal.tmp4242", "{\"build\":\"b2\",\"repl");
  EXPECT_EQ(read_tree(dir), tree_of(u.v1));
  InstallRun next = run_install(dir, u.m2, u.server);
  ASSERT_TRUE(next.result) << next.result.error().report();
  expect_finished(dir, u);
}

TEST(CrashSafety, CrashAtEveryStepOfTheSwap) {
  std::size_t steps = 0;
  {
    testing::TempDir tmp;
    Update u;
    ASSERT_TRUE(run_install(tmp / "game", u.m1, u.server).result);
    RunOptions count;
    count.hooks.swap = [&](SwapStep, const fs::path&) -> Result<void> {
      ++steps;
      return {};
    };
    ASSERT_TRUE(run_install(tmp / "game", u.m2, u.server, count).result);
  }
  // Three replaced or added files, two removed ones, the index, the journal.
  ASSERT_GE(steps, 7u);
  for (std::size_t n = 0; n < steps; ++n) {
    RunOptions opts;
    opts.hooks.swap = [n, seen = std::make_shared<std::size_t>(0)](SwapStep, const fs::path&) -> Result<void> {
      if ((*seen)++ == n) return fail(crash());
      return {};
    };
    interrupt_then_finish("swap step " + std::to_string(n), opts, false);
  }
}

}  // namespace
}  // namespace tv
