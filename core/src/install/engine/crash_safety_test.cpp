// An update cut short at every step it takes, before, while and after the
// journal is written: no live file is ever partly written, and the next run
// always ends with exactly the new build's files and a matching index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "install/engine/engine.h"
#include "platform/files.h"
#include "testing/test_builds.h"
#include "util/sha256.h"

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

// A first install whose files are written straight from their downloaded
// chunks: one of several chunks, one chunk listed twice, one chunk shared by
// two files, one file of one chunk.
struct FirstInstall {
  FakeContent server;
  std::string shared = random_bytes(70'000, 41);
  std::string twice = random_bytes(30'000, 42);
  std::vector<FileSpec> files = {
      {"Game/big.bin", random_bytes(300'000, 43) + shared, {100'000, 100'000, 100'000, 70'000}},
      {"Game/twice.bin", twice + twice, {30'000, 30'000}},
      {"Game/also.bin", shared + random_bytes(50'000, 44), {70'000, 50'000}},
      {"small.txt", "one chunk"},
  };
  Manifest m = make_build("b1", files, server);
};

// The chunks whose bytes stand at one of their places in the staged files.
std::set<std::string> staged_chunks(const fs::path& dir, const Manifest& m) {
  std::set<std::string> held;
  for (const ManifestFile& f : m.files) {
    auto staged = join_manifest_path(staging_dir(dir), f.path);
    if (!fs::exists(staged)) continue;
    std::string bytes = testing::read_file(staged);
    std::uint64_t at = 0;
    for (const ManifestChunk& c : f.chunks) {
      if (at + c.size <= bytes.size() && sha256_hex(std::string_view(bytes).substr(at, c.size)) == c.hash)
        held.insert(c.hash);
      at += c.size;
    }
  }
  return held;
}

std::set<std::string> chunks_requested(FakeContent& server) {
  std::set<std::string> out;
  for (const std::string& key : server.requests())
    if (key.starts_with("chunks/")) out.insert(key.substr(key.rfind('/') + 1, 64));
  return out;
}

TEST(CrashSafety, FirstInstallCutAtEveryDirectWriteResumesFromItsStagedFiles) {
  std::size_t writes = 0;
  {
    testing::TempDir tmp;
    FirstInstall f;
    RunOptions count;
    auto seen = std::make_shared<std::atomic<std::size_t>>(0);
    count.hooks.interrupt = [seen](std::string_view at) -> Result<void> {
      if (at == kPointAfterDirectWrite) ++*seen;
      return {};
    };
    ASSERT_TRUE(run_install(tmp / "game", f.m, f.server, count).result);
    writes = *seen;
  }
  // Every place of every chunk, the one listed twice at both of its places.
  ASSERT_EQ(writes, 9u);
  for (std::size_t n = 0; n < writes; ++n) {
    SCOPED_TRACE("cut at direct write " + std::to_string(n));
    testing::TempDir tmp;
    FirstInstall f;
    auto dir = tmp / "game";
    RunOptions opts;
    opts.hooks.interrupt = [n, seen = std::make_shared<std::atomic<std::size_t>>(0)](std::string_view at) -> Result<void> {
      if (at == kPointAfterDirectWrite && (*seen)++ == n) return fail(crash());
      return {};
    };
    ASSERT_FALSE(run_install(dir, f.m, f.server, opts).result);
    EXPECT_FALSE(fs::exists(dir / "small.txt"));

    auto held = staged_chunks(dir, f.m);
    f.server.clear_requests();
    InstallRun next = run_install(dir, f.m, f.server);
    ASSERT_TRUE(next.result) << next.result.error().report();
    EXPECT_EQ(read_tree(dir), tree_of(f.files));
    // What the staged files held was proven and kept, not downloaded again.
    for (const std::string& hash : chunks_requested(f.server)) EXPECT_FALSE(held.contains(hash)) << hash;
    EXPECT_FALSE(fs::exists(chunks_dir(dir)));
  }
}

TEST(CrashSafety, ADamagedChunkOfAStagedCopyIsDownloadedAgain) {
  testing::TempDir tmp;
  FirstInstall f;
  auto dir = tmp / "game";
  RunOptions opts;
  opts.hooks.interrupt = [](std::string_view at) -> Result<void> {
    if (at == kPointBeforeJournal) return fail(crash());
    return {};
  };
  ASSERT_FALSE(run_install(dir, f.m, f.server, opts).result);
  // One byte of big.bin's second chunk changed, and its last chunk (shared
  // with also.bin) cut off with the end of the file.
  auto big = join_manifest_path(staging_dir(dir), "Game/big.bin");
  std::string bytes = testing::read_file(big);
  bytes[150'000] ^= 1;
  testing::write_file(big, bytes);
  auto also = join_manifest_path(staging_dir(dir), "Game/also.bin");
  testing::write_file(also, testing::read_file(also).substr(0, 100'000));

  f.server.clear_requests();
  InstallRun next = run_install(dir, f.m, f.server);
  ASSERT_TRUE(next.result) << next.result.error().report();
  EXPECT_EQ(read_tree(dir), tree_of(f.files));
  // also.bin's copy is not the file's size: it is made anew, its shared chunk
  // copied from big.bin's staged copy, where it was proven.
  EXPECT_EQ(chunks_requested(f.server),
            (std::set<std::string>{f.m.files[0].chunks[1].hash, f.m.files[2].chunks[1].hash}));
  EXPECT_EQ(next.result->downloaded_bytes, 150'000u);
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
