// Local sources are trusted only as far as assembly proves them: a damaged
// source ends the install with its error and never puts a wrong file in place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "install/engine/engine.h"
#include "testing/test_builds.h"
#include "platform/files.h"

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

TEST(Assembling, DamagedChunkStoreEntryEndsTheInstall) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& good)> damage;
    std::string error;  // {} for the hash
  };
  const std::vector<Case> cases = {
      {"shorter", [](const std::string& g) { return g.substr(1); }, "chunk {} has the wrong size"},
      {"longer", [](const std::string& g) { return g + "x"; }, "chunk {} has the wrong size"},
      {"same size, other bytes",
       [](const std::string& g) {
         std::string d = g;
         d[0] ^= 1;
         return d;
       },
       "data.bin did not check out after assembly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    TwoBuilds b;
    auto dir = tmp / "game";
    ASSERT_TRUE(run_install(dir, b.m1, b.server).result);
    fs::create_directories(chunks_dir(dir));
    testing::write_file(chunks_dir(dir) / b.new_hash(), c.damage(b.data2.substr(800'000)));

    InstallRun run = run_install(dir, b.m2, b.server);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), fmt::format(fmt::runtime(c.error), b.new_hash()));
    EXPECT_EQ(b.server.requests().size(), 4u);  // only the first install's chunks
    expect_untouched(dir, b);
    // The damaged entry keeps its precedence: the next run fails the same way.
    InstallRun again = run_install(dir, b.m2, b.server);
    ASSERT_FALSE(again.result);
    EXPECT_EQ(again.result.error().message(), run.result.error().message());
    expect_untouched(dir, b);
  }
}

TEST(Assembling, GameFileShorterThanItsRecordedSizeEndsTheInstall) {
  testing::TempDir tmp;
  TwoBuilds b;
  auto dir = tmp / "game";
  ASSERT_TRUE(run_install(dir, b.m1, b.server).result);
  // Indexing located the first two chunks in the intact data.bin; the file is
  // cut short before assembly reads them.
  RunOptions opts;
  opts.on_report = [&](const InstallProgress& p, InstallControl&) {
    if (p.phase == "downloading") fs::resize_file(dir / "data.bin", 500'000);
  };
  InstallRun run = run_install(dir, b.m2, b.server, opts);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "failed to fill whole buffer");
  EXPECT_TRUE(run.result.error().is(ErrorKind::Io));
  EXPECT_EQ(fs::file_size(dir / "data.bin"), 500'000u);
  EXPECT_FALSE(fs::exists(journal_path(dir)));
  EXPECT_EQ(load_install_index(dir).build, "b1");
}

TEST(Assembling, InstalledRangeOfAnotherLengthIsTheWrongSize) {
  testing::TempDir tmp;
  TwoBuilds b;
  auto dir = tmp / "game";
  ASSERT_TRUE(run_install(dir, b.m1, b.server).result);
  // An edited index claims that the intact data.bin holds the shared first
  // chunk with an absurd length: it is refused without being read.
  InstallIndex index = load_install_index(dir);
  ASSERT_TRUE(index.manifest);
  index.manifest->files[0].chunks[0].size = std::uint64_t{1} << 62;
  ASSERT_TRUE(save_install_index(dir, index));

  InstallRun run = run_install(dir, b.m2, b.server);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), fmt::format("chunk {} has the wrong size", b.m2.files[0].chunks[0].hash));
  EXPECT_EQ(read_tree(dir), tree_of(b.v1));
  EXPECT_FALSE(fs::exists(journal_path(dir)));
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
