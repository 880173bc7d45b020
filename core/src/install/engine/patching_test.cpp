#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "install/engine/engine.h"
#include "testing/test_builds.h"

namespace tv {
namespace {

using namespace tv::engine_testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Every 500,000-byte chunk of data.bin changes between the builds, so a patch
// competes with the whole file's download.
struct PatchBuilds {
  FakeContent server;
  std::string old_data = random_bytes(1'500'000, 11);
  std::string new_data = [this] {
    std::string d = old_data;
    for (std::size_t at : {1000u, 600'000u, 1'200'000u}) d.replace(at, 50, random_bytes(50, at));
    return d;
  }();
  std::string other = random_bytes(400'000, 12);
  Manifest m1 = make_build("b1", {{"data.bin", old_data, {500'000, 500'000, 500'000}}, {"other.bin", other}}, server);
  Manifest m2 = make_build("b2", {{"data.bin", new_data, {500'000, 500'000, 500'000}}, {"other.bin", other}}, server);
  std::vector<FileSpec> v2 = {{"data.bin", new_data}, {"other.bin", other}};

  std::vector<std::string> chunk_keys_of_data() {
    std::vector<std::string> keys;
    for (auto& c : file_of(m2, "data.bin").chunks) keys.push_back(chunk_key(c.hash));
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  Patch patch(const std::string& from, const std::string& key) {
    return add_patch(m2, "data.bin", from, old_data, new_data, key, server);
  }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Patching, SmallerPatchFromTheInstalledBuildIsTaken) {
  testing::TempDir tmp;
  PatchBuilds b;
  auto dir = tmp / "game";
  ASSERT_TRUE(run_install(dir, b.m1, b.server).result);
  Patch p = b.patch("b1", "patches/data-b1");
  ASSERT_LT(p.size, 10'000u);
  b.server.clear_requests();

  InstallRun run = run_install(dir, b.m2, b.server);
  ASSERT_TRUE(run.result) << run.result.error().report();
  EXPECT_EQ(read_tree(dir), tree_of(b.v2));
  EXPECT_THAT(b.server.requests(), ElementsAre("patches/data-b1"));
  EXPECT_THAT(run.phase_runs(), ElementsAre("checking", "indexing", "patching", "finishing"));
  EXPECT_EQ(run.count("patching"), 1u);
  EXPECT_EQ(run.result->changed_files, 1u);
  EXPECT_EQ(run.result->downloaded_bytes, p.size);
  EXPECT_EQ(run.result->reused_bytes, 0u);
  EXPECT_EQ(run.reports.back().downloaded_bytes, p.size);
  EXPECT_EQ(testing::read_file(previous_dir(dir) / "data.bin"), b.old_data);
}

struct PatchCase {
  std::string name;
  // Changes the new build or the disk before the update.
  std::function<void(PatchBuilds&, const fs::path& dir)> setup;
  bool taken;
  bool patch_fetched;
};

TEST(Patching, EachFallbackLeavesTheFileToItsChunks) {
  const std::vector<PatchCase> cases = {
      {"size equal to the missing bytes",
       [](PatchBuilds& b, const fs::path&) {
         b.patch("b1", "patches/p");
         file_of(b.m2, "data.bin").patches[0].size = 1'500'000;
       },
       false, false},
      {"size one byte below the missing bytes",
       [](PatchBuilds& b, const fs::path&) {
         b.patch("b1", "patches/p");
         file_of(b.m2, "data.bin").patches[0].size = 1'499'999;
       },
       true, true},
      {"first fitting patch wins over a smaller later one",
       [](PatchBuilds& b, const fs::path&) {
         b.patch("b1", "patches/p");
         file_of(b.m2, "data.bin").patches[0].size = 1'000'000;
         b.patch("b1", "patches/later");
       },
       true, true},
      {"patch from another build",
       [](PatchBuilds& b, const fs::path&) { b.patch("b0", "patches/p"); }, false, false},
      {"present copy missing",
       [](PatchBuilds& b, const fs::path& dir) {
         b.patch("b1", "patches/p");
         fs::remove(dir / "data.bin");
       },
       false, false},
      {"present copy is a folder",
       [](PatchBuilds& b, const fs::path& dir) {
         b.patch("b1", "patches/p");
         fs::remove(dir / "data.bin");
         fs::create_directories(dir / "data.bin" / "x");
       },
       false, false},
      {"patch object with a wrong digest",
       [](PatchBuilds& b, const fs::path&) {
         b.patch("b1", "patches/p");
         file_of(b.m2, "data.bin").patches[0].sha256 = std::string(64, 'a');
       },
       false, true},
      {"patch cut inside its frame",
       [](PatchBuilds& b, const fs::path&) {
         b.patch("b1", "patches/p");
         std::string cut = b.server.object("patches/p");
         cut.resize(cut.size() / 2);
         b.server.put("patches/p", cut);
         file_of(b.m2, "data.bin").patches[0].sha256 = sha256_hex(cut);
       },
       false, true},
      {"patch that yields another file",
       [](PatchBuilds& b, const fs::path&) {
         std::string wrong = compress_patch(b.old_data, b.other);
         b.server.put("patches/p", wrong);
         file_of(b.m2, "data.bin").patches.push_back({"b1", "patches/p", wrong.size(), sha256_hex(wrong)});
       },
       false, true},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    PatchBuilds b;
    auto dir = tmp / "game";
    ASSERT_TRUE(run_install(dir, b.m1, b.server).result);
    c.setup(b, dir);
    b.server.clear_requests();

    InstallRun run = run_install(dir, b.m2, b.server);
    ASSERT_TRUE(run.result) << run.result.error().report();
    EXPECT_EQ(read_tree(dir), tree_of(b.v2));
    std::vector<std::string> want;
    if (c.patch_fetched) want.push_back("patches/p");
    if (!c.taken) {
      auto chunks = b.chunk_keys_of_data();
      want.insert(want.end(), chunks.begin(), chunks.end());
    }
    EXPECT_EQ(sorted(b.server.requests()), sorted(want));
    EXPECT_EQ(run.count("patching"), c.patch_fetched ? 1u : 0u);
    std::uint64_t patch_bytes = c.patch_fetched ? b.server.object("patches/p").size() : 0;
    EXPECT_EQ(run.result->downloaded_bytes, patch_bytes + (c.taken ? 0 : 1'500'000));
    EXPECT_FALSE(fs::exists(staging_dir(dir)));
  }
}

TEST(Patching, NoPatchWithoutAnInstalledBuildOrWhenNothingIsMissing) {
  {
    testing::TempDir tmp;
    PatchBuilds b;
    b.patch("b1", "patches/p");
    // The old copy stands on disk, but no index names a build.
    write_tree(tmp / "game", {{"data.bin", b.old_data}});
    InstallRun run = run_install(tmp / "game", b.m2, b.server);
    ASSERT_TRUE(run.result) << run.result.error().report();
    EXPECT_EQ(run.count("patching"), 0u);
  }
  {
    // data.bin becomes a copy of the installed other.bin: every chunk is local.
    testing::TempDir tmp;
    PatchBuilds b;
    auto dir = tmp / "game";
    ASSERT_TRUE(run_install(dir, b.m1, b.server).result);
    Manifest m2 = make_build("b2", {{"data.bin", b.other}, {"other.bin", b.other}}, b.server);
    add_patch(m2, "data.bin", "b1", b.old_data, b.other, "patches/p", b.server);
    b.server.clear_requests();
    InstallRun run = run_install(dir, m2, b.server);
    ASSERT_TRUE(run.result) << run.result.error().report();
    EXPECT_THAT(b.server.requests(), IsEmpty());
    EXPECT_EQ(testing::read_file(dir / "data.bin"), b.other);
  }
}

TEST(Patching, PatchThatCannotBeFetchedEndsTheInstall) {
  testing::TempDir tmp;
  PatchBuilds b;
  auto dir = tmp / "game";
  ASSERT_TRUE(run_install(dir, b.m1, b.server).result);
  b.server.put("patches/p", "x");
  file_of(b.m2, "data.bin").patches.push_back({"b1", "patches/gone", 10, std::string(64, '0')});
  InstallRun run = run_install(dir, b.m2, b.server);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "download patches/gone failed: HTTP 404 Not Found");
  EXPECT_EQ(testing::read_file(dir / "data.bin"), b.old_data);
}

TEST(ApplyPatch, RebuildsTheFileAndTellsAnIncompleteFrame) {
  testing::TempDir tmp;
  std::string old_data = random_bytes(200'000, 1);
  std::string new_data = old_data.substr(50'000) + random_bytes(30'000, 2) + old_data.substr(0, 50'000);
  testing::write_file(tmp / "old", old_data);
  std::string patch = compress_patch(old_data, new_data);

  ASSERT_TRUE(apply_patch(tmp / "old", patch, tmp / "deep" / "dir" / "new"));
  EXPECT_EQ(testing::read_file(tmp / "deep" / "dir" / "new"), new_data);

  // Results that end exactly on, just before and just after a full output
  // piece; an empty result too.
  for (std::size_t n : {0u, 8191u, 8192u, 8193u, 16384u, 131072u, 163840u}) {
    SCOPED_TRACE(n);
    std::string next = old_data.substr(0, n / 2) + random_bytes(n - n / 2, n);
    auto built = apply_patch(tmp / "old", compress_patch(old_data, next), tmp / "sized");
    ASSERT_TRUE(built) << built.error().report();
    EXPECT_EQ(testing::read_file(tmp / "sized"), next);
  }

  auto cut = apply_patch(tmp / "old", std::string_view(patch).substr(0, patch.size() - 10), tmp / "cut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "incomplete frame");
  EXPECT_EQ(cut.error().chain().size(), 1u);

  auto empty = apply_patch(tmp / "old", "", tmp / "empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "incomplete frame");

  auto garbage = apply_patch(tmp / "old", "definitely not zstd", tmp / "garbage");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().chain().size(), 1u);

  auto no_old = apply_patch(tmp / "missing", patch, tmp / "x");
  ASSERT_FALSE(no_old);
  EXPECT_TRUE(no_old.error().is(ErrorKind::Io));
}

}  // namespace
}  // namespace tv
