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

// Files are assembled side by side, but a file that does not check out ends
// the install with the first such file in manifest order, after the reports
// of every file before it and of none after it, whether it is one chunk or
// many.
TEST(Assembling, TheFirstFileThatDoesNotCheckOutEndsTheInstallInOrder) {
  for (std::size_t chunks : {1u, 3u}) {
    SCOPED_TRACE(chunks);
    testing::TempDir tmp;
    FakeContent server;
    std::vector<FileSpec> files;
    for (int i = 0; i < 24; ++i) {
      std::size_t n = 30'000 + 1000 * i;
      files.push_back({fmt::format("f{:02}.bin", i), random_bytes(n * chunks, 300 + i),
                       std::vector<std::size_t>(chunks, n)});
    }
    Manifest m = make_build("b1", files, server);
    for (int bad : {9, 17}) m.files[bad].sha256 = std::string(64, 'a');

    InstallRun run = run_install(tmp / "game", m, server);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), "f09.bin did not check out after assembly");
    std::vector<std::uint64_t> assembled;
    for (auto& r : run.reports)
      if (r.phase == InstallPhase::Assembling) assembled.push_back(r.done_bytes);
    std::vector<std::uint64_t> expected;
    std::uint64_t sum = 0;
    for (int i = 0; i < 9; ++i) expected.push_back(sum += files[i].content.size());
    EXPECT_EQ(assembled, expected);
    EXPECT_EQ(run.reports.back().phase, InstallPhase::Assembling);
  }
}

// A file of one chunk may be staged as a second name of the chunk store's
// file; two game files never end up as names of one file.
TEST(Assembling, FilesOfOneSharedChunkStayFilesOfTheirOwn) {
  testing::TempDir tmp;
  FakeContent server;
  std::string same = random_bytes(50'000, 31);
  std::vector<FileSpec> files = {{"a.bin", same}, {"Sub/b.bin", same}, {"c.bin", random_bytes(60'000, 32)}};
  Manifest m = make_build("b1", files, server);
  auto dir = tmp / "game";
  InstallRun run = run_install(dir, m, server);
  ASSERT_TRUE(run.result) << run.result.error().report();
  EXPECT_EQ(read_tree(dir), tree_of(files));
  EXPECT_EQ(server.requests().size(), 2u);
  for (auto& f : files) EXPECT_EQ(fs::hard_link_count(dir / f.path), 1u) << f.path;
  testing::write_file(dir / "a.bin", "changed by the game");
  EXPECT_EQ(testing::read_file(dir / "Sub/b.bin"), same);
}

// A staged file left by a failed run may be a second name of a stored chunk:
// assembling that path again makes a new file and leaves the chunk as it was.
TEST(Assembling, AStagedFileIsReplacedNeverWrittenThrough) {
  testing::TempDir tmp;
  FakeContent server;
  std::string first = random_bytes(50'000, 33);
  std::vector<FileSpec> v1 = {{"a.bin", first}, {"z.bin", random_bytes(20'000, 34)}};
  std::vector<FileSpec> v2 = {{"a.bin", random_bytes(80'000, 35), {40'000, 40'000}}, v1[1]};
  Manifest m1 = make_build("b1", v1, server);
  Manifest m2 = make_build("b2", v2, server);
  // z.bin never checks out, so each run fails after a.bin is staged.
  m1.files[1].sha256 = m2.files[1].sha256 = std::string(64, 'a');
  auto dir = tmp / "game";
  auto staged = join_manifest_path(staging_dir(dir), "a.bin");
  auto stored = chunks_dir(dir) / m1.files[0].chunks[0].hash;

  ASSERT_FALSE(run_install(dir, m1, server).result);
  ASSERT_EQ(testing::read_file(staged), first);
  // A file made of downloaded chunks only is written once, into staging.
  EXPECT_FALSE(fs::exists(stored));
  // The staged copy as a second name of a stored chunk, as an earlier run
  // that linked one-chunk files into staging left it.
  testing::write_file(stored, first);
  fs::remove(staged);
  fs::create_hard_link(stored, staged);

  InstallRun run = run_install(dir, m2, server);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "z.bin did not check out after assembly");
  EXPECT_EQ(testing::read_file(staged), v2[0].content);
  EXPECT_EQ(testing::read_file(stored), first);
}

}  // namespace
}  // namespace tv
