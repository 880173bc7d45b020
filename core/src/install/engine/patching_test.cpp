/*
 * Tests the engine's patching phase, which rebuilds a changed file from the installed build's copy
 * and a patch instead of downloading its missing chunks. PatchBuilds puts two builds and their
 * chunks on a FakeContent server. Each test installs the first build, changes the second manifest,
 * the server's objects or the disk, clears the server's request log, then installs the second
 * build. It then checks the tree, the requests, the phases reported and the byte counts. Later
 * tests run patches side by side, pause or cancel during a patch, and call apply_patch on cut,
 * trailing and sizeless frames.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "install/engine/engine.h"
#include "install/engine/state.h"
#include "platform/system.h"
#include "util/sha256.h"
#include "testing/test_builds.h"

namespace tv {
namespace {

using namespace tv::engine_testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every 500,000-byte chunk of data.bin changes between the builds, so a patch
// competes with the whole file's download.
struct PatchBuilds {
  FakeContent server;
  // Declared before new_data because new_data's initializer copies it. Member initialization
  // follows declaration order.
  std::string old_data = random_bytes(1'500'000, 11);
  std::string new_data = [this] {
    std::string d = old_data;
    // Each 50-byte edit falls in a different 500,000-byte chunk (0, 1 and 2), so all 1,500,000
    // bytes of data.bin are missing. Using the offset as the seed makes each replacement differ.
    for (std::size_t at : {1000u, 600'000u, 1'200'000u}) d.replace(at, 50, random_bytes(50, at));
    return d;
  }();
  std::string other = random_bytes(400'000, 12);
  // other.bin is the same in both builds, so only data.bin changes between m1 and m2.
  Manifest m1 = make_build("b1", {{"data.bin", old_data, {500'000, 500'000, 500'000}}, {"other.bin", other}}, server);
  Manifest m2 = make_build("b2", {{"data.bin", new_data, {500'000, 500'000, 500'000}}, {"other.bin", other}}, server);
  std::vector<FileSpec> v2 = {{"data.bin", new_data}, {"other.bin", other}};

  // The objects an install fetches when data.bin falls back to its chunks, sorted so they can be
  // merged into an expected request list.
  std::vector<std::string> chunk_keys_of_data() {
    std::vector<std::string> keys;
    for (auto& c : file_of(m2, "data.bin").chunks) keys.push_back(chunk_key(c.hash));
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // Lists a patch of data.bin from build `from` in m2 and stores its object under `key`. Only m2
  // is changed, so m1 installs as before.
  Patch patch(const std::string& from, const std::string& key) {
    return add_patch(m2, "data.bin", from, old_data, new_data, key, server);
  }
};

// Comparisons go through this where the engine may make requests in any order.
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
  // About 150 changed bytes give a patch far below the 1,500,000 missing bytes, so the patch wins.
  ASSERT_LT(p.size, 10'000u);
  // Forgets the first install's requests, so only the update's requests are checked.
  b.server.clear_requests();

  InstallRun run = run_install(dir, b.m2, b.server);
  ASSERT_TRUE(run.result) << run.result.error().report();
  EXPECT_EQ(read_tree(dir), tree_of(b.v2));
  // No chunk of data.bin is requested: the patch rebuilds the whole file.
  EXPECT_THAT(b.server.requests(), ElementsAre("patches/data-b1"));
  EXPECT_THAT(run.phase_runs(), ElementsAre("checking", "indexing", "patching", "finishing"));
  EXPECT_EQ(run.count("patching"), 1u);
  EXPECT_EQ(run.result->changed_files, 1u);
  // The patch's size is the only thing downloaded. Unchanged other.bin counts as neither
  // downloaded nor reused.
  EXPECT_EQ(run.result->downloaded_bytes, p.size);
  EXPECT_EQ(run.result->reused_bytes, 0u);
  EXPECT_EQ(run.reports.back().downloaded_bytes, p.size);
  // The old copy of data.bin stays in the previous-build directory after the update.
  EXPECT_EQ(testing::read_file(previous_dir(dir) / "data.bin"), b.old_data);
}

struct PatchCase {
  std::string name;
  // Changes the new build or the disk before the update.
  std::function<void(PatchBuilds&, const fs::path& dir)> setup;
  // Whether data.bin comes from the patch rather than its chunks.
  bool taken;
  // Whether the patch object is requested at all.
  bool patch_fetched;
};

TEST(Patching, EachFallbackLeavesTheFileToItsChunks) {
  const std::vector<PatchCase> cases = {
      {"size equal to the missing bytes",
       [](PatchBuilds& b, const fs::path&) {
         b.patch("b1", "patches/p");
         // A patch is taken only when it is strictly smaller than the missing bytes. 1,500,000 is
         // not below 1,500,000, so the patch is not even fetched.
         file_of(b.m2, "data.bin").patches[0].size = 1'500'000;
       },
       false, false},
      {"size one byte below the missing bytes",
       [](PatchBuilds& b, const fs::path&) {
         b.patch("b1", "patches/p");
         // 1,499,999 < 1,500,000, so the patch is fetched and used.
         file_of(b.m2, "data.bin").patches[0].size = 1'499'999;
       },
       true, true},
      {"first fitting patch wins over a smaller later one",
       [](PatchBuilds& b, const fs::path&) {
         b.patch("b1", "patches/p");
         // 1,000,000 still fits under 1,500,000, so this first entry is chosen.
         file_of(b.m2, "data.bin").patches[0].size = 1'000'000;
         // The later, truly smaller patch is never requested; the expected requests hold only
         // "patches/p".
         b.patch("b1", "patches/later");
       },
       true, true},
      {"patch from another build",
       [](PatchBuilds& b, const fs::path&) { b.patch("b0", "patches/p"); }, false, false},
      {"present copy missing",
       [](PatchBuilds& b, const fs::path& dir) {
         b.patch("b1", "patches/p");
         // With no old copy on disk there is nothing to patch from, so the patch is not fetched.
         fs::remove(dir / "data.bin");
       },
       false, false},
      {"patch object with a wrong digest",
       [](PatchBuilds& b, const fs::path&) {
         b.patch("b1", "patches/p");
         // The object arrives but fails the manifest digest, so the file falls back to its chunks
         // after the fetch.
         file_of(b.m2, "data.bin").patches[0].sha256 = std::string(64, 'a');
       },
       false, true},
      {"patch cut inside its frame",
       [](PatchBuilds& b, const fs::path&) {
         b.patch("b1", "patches/p");
         std::string cut = b.server.object("patches/p");
         cut.resize(cut.size() / 2);
         b.server.put("patches/p", cut);
         // The digest is made to match the cut object, so it passes the digest check and fails
         // only when it is decoded.
         file_of(b.m2, "data.bin").patches[0].sha256 = sha256_hex(cut);
       },
       false, true},
      {"patch that yields another file",
       [](PatchBuilds& b, const fs::path&) {
         // A valid patch whose result is other.bin's bytes, so the rebuilt file fails data.bin's
         // hash.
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

    // The chunk store goes with a successful install: what it held besides
    // chunks is seen as finishing begins.
    std::vector<std::string> left = {"finishing never reported"};
    InstallRun run = run_install(dir, b.m2, b.server, {.on_report = [&](const InstallProgress& p, InstallControl&) {
                                   if (p.phase == InstallPhase::Finishing) left = chunk_store_leftovers(dir);
                                 }});
    ASSERT_TRUE(run.result) << run.result.error().report();
    EXPECT_EQ(read_tree(dir), tree_of(b.v2));
    EXPECT_THAT(left, IsEmpty());
    std::vector<std::string> want;
    if (c.patch_fetched) want.push_back("patches/p");
    if (!c.taken) {
      auto chunks = b.chunk_keys_of_data();
      want.insert(want.end(), chunks.begin(), chunks.end());
    }
    EXPECT_EQ(sorted(b.server.requests()), sorted(want));
    EXPECT_EQ(run.count("patching"), c.patch_fetched ? 1u : 0u);
    std::uint64_t patch_bytes = c.patch_fetched ? b.server.object("patches/p").size() : 0;
    // For example, the wrong-digest case expects the patch object's size plus 1,500,000 for the
    // chunks fetched after it.
    EXPECT_EQ(run.result->downloaded_bytes, patch_bytes + (c.taken ? 0 : 1'500'000));
    // A successful install leaves no staging directory, whichever way data.bin was rebuilt.
    EXPECT_FALSE(fs::exists(staging_dir(dir)));
  }
}

// Rebuilt files are hashed while the next patches are applied; each file's
// outcome is its own, whichever order the digests come in.
TEST(Patching, ManyPatchesEachKeepOrLoseTheirFile) {
  testing::TempDir tmp;
  FakeContent server;
  std::vector<FileSpec> v1, v2;
  // Twelve 600,000-byte files in two 300,000-byte chunks; the edit at offset 100 touches only the
  // first chunk.
  for (int i = 0; i < 12; ++i) {
    std::string old_data = random_bytes(600'000, 40 + i);
    std::string new_data = old_data;
    new_data.replace(100, 50, random_bytes(50, 60 + i));
    v1.push_back({fmt::format("f{:02}.bin", i), old_data, {300'000, 300'000}});
    v2.push_back({fmt::format("f{:02}.bin", i), new_data, {300'000, 300'000}});
  }
  Manifest m1 = make_build("b1", v1, server);
  Manifest m2 = make_build("b2", v2, server);
  std::vector<std::string> want;
  for (int i = 0; i < 12; ++i) {
    // Every third patch makes another file than the manifest's.
    bool wrong = i % 3 == 1;
    std::string key = fmt::format("patches/f{:02}", i);
    std::string made = v2[i].content;
    // The flipped byte at 200,000 lies in the first chunk, so the resulting file fails its hash.
    if (wrong) made[200'000] ^= 1;
    add_patch(m2, v2[i].path, "b1", v1[i].content, made, key, server);
    want.push_back(key);
    // Only the first chunk is fetched for a lost file; its second chunk is unchanged and read from
    // the old copy.
    if (wrong) want.push_back(chunk_key(m2.files[i].chunks[0].hash));
  }
  auto dir = tmp / "game";
  ASSERT_TRUE(run_install(dir, m1, server).result);
  server.clear_requests();

  InstallRun run = run_install(dir, m2, server);
  ASSERT_TRUE(run.result) << run.result.error().report();
  EXPECT_EQ(read_tree(dir), tree_of(v2));
  EXPECT_EQ(sorted(server.requests()), sorted(want));
  // Every file goes through patching, including those whose patch result is thrown away.
  EXPECT_EQ(run.count("patching"), 12u);
  EXPECT_EQ(run.result->changed_files, 12u);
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
    // data.bin's new content equals the installed other.bin, so every chunk it needs is already
    // local.
    Manifest m2 = make_build("b2", {{"data.bin", b.other}, {"other.bin", b.other}}, b.server);
    add_patch(m2, "data.bin", "b1", b.old_data, b.other, "patches/p", b.server);
    b.server.clear_requests();
    InstallRun run = run_install(dir, m2, b.server);
    ASSERT_TRUE(run.result) << run.result.error().report();
    // No bytes are missing, so even the listed patch is not fetched.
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
  // A 10-byte patch is far below the 1,500,000 missing bytes, so it is chosen, but its key does
  // not exist on the server.
  file_of(b.m2, "data.bin").patches.push_back({"b1", "patches/gone", 10, std::string(64, '0')});
  InstallRun run = run_install(dir, b.m2, b.server);
  ASSERT_FALSE(run.result);
  // A failed patch fetch ends the install with the fetch error; it does not fall back to chunks.
  EXPECT_EQ(run.result.error().message(), "download patches/gone failed: HTTP 404 Not Found");
  // The installed file is untouched by the failed update.
  EXPECT_EQ(testing::read_file(dir / "data.bin"), b.old_data);
  // The part of the patch that had arrived is gone with the failure.
  EXPECT_THAT(chunk_store_leftovers(dir), IsEmpty());
}

// Patches of different files are fetched and decoded side by side; a fetch
// that fails still ends the install with its error, after the others have
// ended, and no patch's file is left behind.
TEST(Patching, PatchesOfDifferentFilesRunSideBySide) {
  // The test needs at least two fetches running at once, which a single core does not give.
  if (platform::usable_cores() < 2) GTEST_SKIP() << "one core: the patches run one after another";
  for (bool fail_second : {false, true}) {
    SCOPED_TRACE(fail_second ? "the second fetch fails" : "all fetched");
    testing::TempDir tmp;
    FakeContent server;
    std::vector<FileSpec> v1, v2;
    for (int i = 0; i < 3; ++i) {
      std::string old_data = random_bytes(400'000, 70 + i);
      std::string new_data = old_data;
      new_data.replace(1000, 50, random_bytes(50, 80 + i));
      v1.push_back({fmt::format("f{}.bin", i), old_data, {200'000, 200'000}});
      v2.push_back({fmt::format("f{}.bin", i), new_data, {200'000, 200'000}});
    }
    Manifest m1 = make_build("b1", v1, server);
    Manifest m2 = make_build("b2", v2, server);
    for (int i = 0; i < 3; ++i)
      add_patch(m2, v2[i].path, "b1", v1[i].content, v2[i].content, fmt::format("patches/f{}", i), server);
    auto dir = tmp / "game";
    ASSERT_TRUE(run_install(dir, m1, server).result);

    // Each fetch waits (a while at most) until another one is under way.
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0, most = 0;
    // Wraps the server's fetch so the test can count how many fetches are running at the same
    // time.
    auto fetch_to_file = [&, inner = server.fetch_to_file()](const std::string& key, std::uint64_t max_bytes,
                                                              const fs::path& file) {
      {
        std::unique_lock lock(mutex);
        // `inside` counts fetches under way and `most` records the highest count seen.
        most = std::max(most, ++inside);
        changed.notify_all();
        // The 2 s bound lets fetches done one after another still finish, so the EXPECT_GE below
        // reports the fault instead of a hang.
        changed.wait_for(lock, 2s, [&] { return most >= 2; });
      }
      // In the failing case the fetch of f1 fails without reaching the server.
      auto got = fail_second && key == "patches/f1" ? fail("could not download " + key) : inner(key, max_bytes, file);
      std::lock_guard lock(mutex);
      --inside;
      return got;
    };
    InstallRun run;
    // Calls install_build directly so the wrapped fetch_to_file can be passed in; verification is
    // off and the control is fresh.
    run.result = install_build(
        dir, m2, false, std::make_shared<InstallControl>(), [&](const InstallProgress& p) { run.reports.push_back(p); },
        server.fetch(), fetch_to_file);
    EXPECT_GE(most, 2);
    // All three files report patching even when one fetch fails, since the others run to their
    // end.
    EXPECT_EQ(run.count("patching"), 3u);
    EXPECT_THAT(chunk_store_leftovers(dir), IsEmpty());
    if (fail_second) {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().message(), "could not download patches/f1");
      // The failure leaves the installed tree exactly as the first build wrote it.
      EXPECT_EQ(read_tree(dir), tree_of(v1));
    } else {
      ASSERT_TRUE(run.result) << run.result.error().report();
      EXPECT_EQ(read_tree(dir), tree_of(v2));
      // All three files were rebuilt from patches, so nothing is left to download.
      EXPECT_EQ(run.count("downloading"), 0u);
    }
  }
}

// A pause or a cancel asked while a patch downloads lets the download run to
// its end and the patch be applied; it takes hold at the next control check,
// when the patch's file is already gone.
TEST(Patching, PauseOrCancelDuringAPatchDownloadTakesHoldAfterIt) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "pause");
    testing::TempDir tmp;
    PatchBuilds b;
    auto dir = tmp / "game";
    ASSERT_TRUE(run_install(dir, b.m1, b.server).result);
    // other.bin changes too, in one chunk, so that one control check follows
    // the patch.
    std::string other = b.other + "changed";
    // A single chunk for other.bin means a single download, and so one control check after the
    // patch.
    std::vector<FileSpec> v2 = {{"data.bin", b.new_data, {500'000, 500'000, 500'000}}, {"other.bin", other, {other.size()}}};
    Manifest m2 = make_build("b2", v2, b.server);
    add_patch(m2, "data.bin", "b1", b.old_data, b.new_data, "patches/p", b.server);
    b.server.clear_requests();

    // True once the patch file has left the chunk store and data.bin has been rebuilt in staging.
    auto patched_and_clean = [&] {
      return chunk_store_leftovers(dir).empty() &&
             testing::read_file(join_manifest_path(staging_dir(dir), "data.bin")) == b.new_data;
    };
    RunOptions opts;
    auto control = opts.control;
    std::atomic<int> sleeps{0};
    std::atomic<bool> held_after_the_patch{false};
    opts.hooks.clock.sleep = [&](std::chrono::nanoseconds) {
      // The first sleep happens at the first control check after the patch. It records whether the
      // patch had already been applied and cleared.
      if (sleeps++ == 0) held_after_the_patch = patched_and_clean();
      // The second sleep lifts the pause, so a paused run sleeps exactly twice.
      if (sleeps == 2) control->paused = false;
    };
    opts.on_report = [&](const InstallProgress& p, InstallControl& ctl) {
      // The patching report arrives while the patch downloads, so the pause or cancel is requested
      // mid-download.
      if (p.phase == InstallPhase::Patching) (cancel ? ctl.cancelled : ctl.paused) = true;
    };
    InstallRun run = run_install(dir, m2, b.server, opts);

    EXPECT_EQ(run.count("patching"), 1u);
    // After a cancel the downloading phase is never reached; after a pause other.bin's chunk is
    // still downloaded.
    EXPECT_EQ(run.count("downloading"), cancel ? 0u : 1u);
    if (cancel) {
      ASSERT_FALSE(run.result);
      EXPECT_TRUE(run.result.error().is(ErrorKind::Cancelled));
      EXPECT_THAT(b.server.requests(), ElementsAre("patches/p"));
      EXPECT_TRUE(patched_and_clean());
      // A cancelled update leaves the installed build in place, even though data.bin was already
      // rebuilt in staging.
      EXPECT_EQ(read_tree(dir), tree_of({{"data.bin", b.old_data}, {"other.bin", b.other}}));
    } else {
      ASSERT_TRUE(run.result) << run.result.error().report();
      EXPECT_EQ(sleeps.load(), 2);
      EXPECT_TRUE(held_after_the_patch.load());
      // The order is checked here: the patch comes first, then other.bin's single chunk.
      EXPECT_THAT(b.server.requests(), ElementsAre("patches/p", chunk_key(m2.files[1].chunks[0].hash)));
      EXPECT_EQ(read_tree(dir), tree_of(v2));
    }
  }
}

// A patch whose frame does not tell the size of its result.
std::string compress_patch_unsized(std::string_view old, std::string_view next) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // A window of 2^27 bytes lets the frame reach back across the whole old file given as prefix.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 27);
  // Leaves the result's size out of the frame header, which is what makes the patch unsized.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  // Compresses against the old bytes as a prefix, so the frame holds only what differs from them.
  ZSTD_CCtx_refPrefix(cctx, old.data(), old.size());
  // Output room of the compression bound plus slack, so one call with ZSTD_e_end can finish the
  // frame.
  std::string out(ZSTD_compressBound(next.size()) + 64, '\0');
  ZSTD_inBuffer in{next.data(), next.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  std::size_t left = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
  ZSTD_freeCCtx(cctx);
  // A nonzero `left` means the frame was not completely flushed into `out`.
  if (ZSTD_isError(left) || left != 0) throw std::runtime_error("could not make a patch");
  out.resize(o.pos);
  return out;
}

TEST(ApplyPatch, RebuildsTheFileAndTellsAnIncompleteFrame) {
  testing::TempDir tmp;
  std::string old_data = random_bytes(200'000, 1);
  // The first 50,000 bytes move to the end and 30,000 new bytes come in: 150,000 + 30,000 + 50,000
  // = 230,000 bytes.
  std::string new_data = old_data.substr(50'000) + random_bytes(30'000, 2) + old_data.substr(0, 50'000);
  testing::write_file(tmp / "old", old_data);
  std::string patch = compress_patch(old_data, new_data);

  // The target's parent directories do not exist yet; apply_patch is expected to create them.
  ASSERT_TRUE(apply_patch(tmp / "old", patch, tmp / "deep" / "dir" / "new"));
  EXPECT_EQ(testing::read_file(tmp / "deep" / "dir" / "new"), new_data);

  // Results that end exactly on, just before and just after a full output
  // piece; an empty result too, and one that is hashed in several steps as
  // it is decoded. Frames that tell their result's size and frames that do
  // not are decoded in different ways, to the same bytes, over a larger file
  // left at the target.
  for (bool sized : {true, false})
    for (std::size_t n : {0u, 8191u, 8192u, 8193u, 16384u, 131072u, 163840u, 1048576u, 1048577u, 9437185u}) {
      SCOPED_TRACE(fmt::format("{} {}", sized, n));
      // Half of the result is copied from the old file and half is new. For n = 8193 that is 4,096
      // copied bytes and 4,097 random ones. For n = 9,437,185, substr stops at the old file's
      // 200,000 bytes, so the result is 4,918,593 bytes.
      std::string next = old_data.substr(0, n / 2) + random_bytes(n - n / 2, n);
      // A 1,200,000-byte file already stands at the target and must be completely replaced, even
      // when the result is shorter or empty.
      testing::write_file(tmp / "sized", random_bytes(1'200'000, 9));
      std::string p = sized ? compress_patch(old_data, next) : compress_patch_unsized(old_data, next);
      // Confirms that only the unsized frames leave their content size unknown.
      ASSERT_EQ(ZSTD_getFrameContentSize(p.data(), p.size()) == ZSTD_CONTENTSIZE_UNKNOWN, !sized);
      auto built = engine::apply_patch_hashed(tmp / "old", p, tmp / "sized");
      ASSERT_TRUE(built) << built.error().report();
      EXPECT_EQ(testing::read_file(tmp / "sized"), next);
      // The returned digest is that of the bytes written.
      EXPECT_EQ(*built, sha256_hex(next));
    }

  // Dropping the last 10 bytes gives a single-level "incomplete frame" error.
  auto cut = apply_patch(tmp / "old", std::string_view(patch).substr(0, patch.size() - 10), tmp / "cut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "incomplete frame");
  EXPECT_EQ(cut.error().chain().size(), 1u);

  auto cut_unsized = apply_patch(tmp / "old", compress_patch_unsized(old_data, new_data).substr(0, 100), tmp / "cut");
  ASSERT_FALSE(cut_unsized);
  EXPECT_EQ(cut_unsized.error().message(), "incomplete frame");

  // Bytes after the frame: more than the frame said it makes.
  EXPECT_FALSE(apply_patch(tmp / "old", patch + patch, tmp / "twice"));
  EXPECT_FALSE(apply_patch(tmp / "old", patch + "xyz", tmp / "trailing"));

  // An empty patch counts as an incomplete frame.
  auto empty = apply_patch(tmp / "old", "", tmp / "empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "incomplete frame");

  auto garbage = apply_patch(tmp / "old", "definitely not zstd", tmp / "garbage");
  ASSERT_FALSE(garbage);
  // Input that is not a zstd frame also yields a single-level error.
  EXPECT_EQ(garbage.error().chain().size(), 1u);

  auto no_old = apply_patch(tmp / "missing", patch, tmp / "x");
  ASSERT_FALSE(no_old);
  // A missing old file is reported as an I/O error.
  EXPECT_TRUE(no_old.error().is(ErrorKind::Io));
}

}  // namespace
}  // namespace tv
