// Local sources are trusted only as far as assembly proves them: a source that
// no longer holds its chunk gives way to a download and never puts a wrong
// file in place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "install/engine/engine.h"
#include "platform/files.h"
#include "testing/test_builds.h"

namespace tv {
namespace {

using namespace tv::engine_testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

struct TwoBuilds {
  FakeContent server;
  std::string data = random_bytes(1'200'000, 21);
  std::string data2 = data.substr(0, 800'000) + random_bytes(400'000, 22);
  std::vector<FileSpec> v1 = {{"data.bin", data, {400'000, 400'000, 400'000}}, {"keep.txt", "keep"}};
  std::vector<FileSpec> v2 = {{"data.bin", data2, {400'000, 400'000, 400'000}}, {"keep.txt", "keep"}};
  Manifest m1 = make_build("b1", v1, server);
  Manifest m2 = make_build("b2", v2, server);
  const std::string& new_hash() { return m2.files[0].chunks[2].hash; }
};

void expect_untouched(const fs::path& dir, const TwoBuilds& b) {
  EXPECT_EQ(read_tree(dir), tree_of(b.v1));
  EXPECT_EQ(load_install_index(dir).build, "b1");
  EXPECT_FALSE(fs::exists(journal_path(dir)));
}

TEST(Assembling, DamagedChunkStoreEntryIsRemovedAndDownloadedAgain) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& good)> damage;
  };
  const std::vector<Case> cases = {
      {"shorter", [](const std::string& g) { return g.substr(1); }},
      {"longer", [](const std::string& g) { return g + "x"; }},
      {"same size, other bytes",
       [](const std::string& g) {
         std::string d = g;
         d[0] ^= 1;
         return d;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    TwoBuilds b;
    auto dir = tmp / "game";
    ASSERT_TRUE(run_install(dir, b.m1, b.server).result);
    auto entry = chunks_dir(dir) / b.new_hash();
    fs::create_directories(chunks_dir(dir));
    testing::write_file(entry, c.damage(b.data2.substr(800'000)));
    b.server.clear_requests();

    // The entry goes even when its chunk cannot be fetched again.
    std::string key = chunk_key(b.new_hash());
    b.server.fault = [&](const std::string& k) -> std::optional<Result<std::string>> {
      if (k == key) return fail("download " + k + " failed: HTTP 500 Internal Server Error");
      return std::nullopt;
    };
    InstallRun failed = run_install(dir, b.m2, b.server);
    ASSERT_FALSE(failed.result);
    EXPECT_EQ(failed.result.error().message(), "download " + key + " failed: HTTP 500 Internal Server Error");
    EXPECT_FALSE(fs::exists(entry));
    expect_untouched(dir, b);

    b.server.fault = nullptr;
    b.server.clear_requests();
    InstallRun run = run_install(dir, b.m2, b.server);
    ASSERT_TRUE(run.result) << run.result.error().report();
    EXPECT_EQ(read_tree(dir), tree_of(b.v2));
    EXPECT_THAT(b.server.requests(), ElementsAre(key));
    EXPECT_EQ(run.result->downloaded_bytes, 400'000u);
    EXPECT_EQ(run.result->reused_bytes, 800'000u);
  }
}

TEST(Assembling, InstalledFilesThatNoLongerHoldTheirChunksAreNoSource) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir, RunOptions& opts)> damage;
    std::vector<std::size_t> fetched;  // chunks of the second build's data.bin
  };
  const std::vector<Case> cases = {
      // Indexing located the first two chunks in the intact data.bin; the
      // file is cut short before assembly reads them.
      {"cut short during the install",
       [](const fs::path& dir, RunOptions& opts) {
         opts.on_report = [dir](const InstallProgress& p, InstallControl&) {
           if (p.phase == InstallPhase::Downloading) fs::resize_file(dir / "data.bin", 500'000);
         };
       },
       {1, 2}},
      // An edited index claims an absurd length for the first chunk, which
      // also moves the second one far beyond the file's end: neither is read.
      {"ranges an edited index made up",
       [](const fs::path& dir, RunOptions&) {
         InstallIndex index = load_install_index(dir);
         index.manifest->files[0].chunks[0].size = std::uint64_t{1} << 62;
         ASSERT_TRUE(save_install_index(dir, index));
       },
       {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    TwoBuilds b;
    auto dir = tmp / "game";
    ASSERT_TRUE(run_install(dir, b.m1, b.server).result);
    RunOptions opts;
    c.damage(dir, opts);
    b.server.clear_requests();

    InstallRun run = run_install(dir, b.m2, b.server, opts);
    ASSERT_TRUE(run.result) << run.result.error().report();
    EXPECT_EQ(read_tree(dir), tree_of(b.v2));
    std::vector<std::string> want;
    for (std::size_t i : c.fetched) want.push_back(chunk_key(b.m2.files[0].chunks[i].hash));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(b.server.sorted_requests(), want);
    EXPECT_EQ(run.result->downloaded_bytes, 400'000u * c.fetched.size());
    EXPECT_EQ(run.result->reused_bytes, 400'000u * (3 - c.fetched.size()));
  }
}

TEST(Assembling, SameBuildWithFilesRemovedOnlyMovesThemAside) {
  testing::TempDir tmp;
  TwoBuilds b;
  auto dir = tmp / "game";
  ASSERT_TRUE(run_install(dir, b.m1, b.server).result);
  Manifest fewer = make_build("b1", {b.v1[0]}, b.server);
  b.server.clear_requests();
  InstallRun run = run_install(dir, fewer, b.server);
  ASSERT_TRUE(run.result) << run.result.error().report();
  EXPECT_THAT(run.phase_runs(), ElementsAre("checking", "indexing", "finishing"));
  EXPECT_EQ(run.result->changed_files, 0u);
  EXPECT_THAT(b.server.requests(), IsEmpty());
  EXPECT_EQ(read_tree(dir), tree_of({b.v1[0]}));
  EXPECT_EQ(read_tree(previous_dir(dir)), tree_of({b.v1[1]}));
}

TEST(Assembling, NothingChangedKeepsPreviousAndSavesFreshTimes) {
  testing::TempDir tmp;
  TwoBuilds b;
  auto dir = tmp / "game";
  ASSERT_TRUE(run_install(dir, b.m1, b.server).result);
  ASSERT_TRUE(run_install(dir, b.m2, b.server).result);
  auto previous = read_tree(previous_dir(dir));
  ASSERT_FALSE(previous.empty());
  // A new time on a file whose content is right: hashed, kept, re-recorded.
  auto keep = dir / "keep.txt";
  fs::last_write_time(keep, fs::last_write_time(keep) + std::chrono::seconds(3));
  InstallRun run = run_install(dir, b.m2, b.server);
  ASSERT_TRUE(run.result) << run.result.error().report();
  EXPECT_EQ(run.result->changed_files, 0u);
  EXPECT_EQ(read_tree(previous_dir(dir)), previous);
  auto index = load_install_index(dir);
  auto meta = platform::file_metadata(keep);
  ASSERT_TRUE(meta);
  EXPECT_EQ(index.files.at("keep.txt").mtime, meta->mtime);
  EXPECT_FALSE(fs::exists(chunks_dir(dir)));
}

}  // namespace
}  // namespace tv
