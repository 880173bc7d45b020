#include "install/engine/engine.h"

#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "install/index.h"
#include "install/journal.h"
#include "install/rollback.h"
#include "platform/files.h"
#include "testing/test_builds.h"

namespace tv {
namespace {

using namespace tv::engine_testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

std::string text(std::size_t n, std::string_view word) {
  std::string out;
  while (out.size() < n) out += word;
  out.resize(n);
  return out;
}

std::set<std::string> chunk_hashes(const Manifest& m) {
  std::set<std::string> out;
  for (auto& f : m.files)
    for (auto& c : f.chunks) out.insert(c.hash);
  return out;
}

// The keys of the chunks that `next` has and `installed` lacks, sorted.
std::vector<std::string> new_chunk_keys(const Manifest& next, const Manifest& installed) {
  auto have = chunk_hashes(installed);
  std::set<std::string> keys;
  for (auto& h : chunk_hashes(next))
    if (!have.contains(h)) keys.insert(chunk_key(h));
  return {keys.begin(), keys.end()};
}

std::uint64_t sizes_of_new_chunks(const Manifest& next, const Manifest& installed) {
  auto have = chunk_hashes(installed);
  std::map<std::string, std::uint64_t> sizes;
  for (auto& f : next.files)
    for (auto& c : f.chunks)
      if (!have.contains(c.hash)) sizes[c.hash] = c.size;
  std::uint64_t n = 0;
  for (auto& [h, s] : sizes) n += s;
  return n;
}

// The game directory holds exactly the manifest's files, and the index
// records the build with each file's live size and time.
void expect_installed(const fs::path& dir, const Manifest& m, const std::vector<FileSpec>& files) {
  EXPECT_EQ(read_tree(dir), tree_of(files));
  InstallIndex index = load_install_index(dir);
  EXPECT_EQ(index.build, m.build);
  ASSERT_TRUE(index.manifest);
  EXPECT_EQ(*index.manifest, m);
  ASSERT_EQ(index.files.size(), m.files.size());
  for (auto& f : m.files) {
    auto meta = platform::file_metadata(join_manifest_path(dir, f.path));
    ASSERT_TRUE(meta) << f.path;
    EXPECT_EQ(index.files.at(f.path), (IndexedFile{meta->size, meta->mtime, f.sha256})) << f.path;
  }
  EXPECT_FALSE(fs::exists(journal_path(dir)));
  EXPECT_FALSE(fs::exists(chunks_dir(dir)));
  EXPECT_FALSE(fs::exists(staging_dir(dir)));
}

// Damage that the index cannot see: one bit of the file flipped, its size and
// modification time kept. Returns what the file now holds.
std::string flip_bit_keeping_time(const fs::path& p, std::string content, std::size_t at) {
  content[at] ^= 1;
  testing::rewrite_keeping_time(p, content);
  return content;
}

struct Builds {
  FakeContent server;
  std::string big = random_bytes(6'000'000, 1);
  std::string other = random_bytes(900'000, 2);
  std::vector<FileSpec> v1 = {
      {"Game/big.bin", big},
      {"Game/Sub/notes.txt", text(5000, "thornvale ")},
      {"empty.dat", ""},
      {"other.bin", other},
      {"old.txt", "only in the first build"},
  };
  // Bytes inserted into the middle of big.bin, a copy of other.bin under a
  // new name, notes.txt and empty.dat unchanged, old.txt removed.
  std::string big2 = big.substr(0, 3'000'000) + random_bytes(1000, 3) + big.substr(3'000'000);
  std::vector<FileSpec> v2 = {
      {"Game/big.bin", big2},
      {"Game/Sub/notes.txt", text(5000, "thornvale ")},
      {"empty.dat", ""},
      {"other.bin", other},
      {"copies/other-copy.bin", other},
  };
  Manifest m1 = make_build("b1", v1, server);
  Manifest m2 = make_build("b2", v2, server);
};

TEST(InstallBuild, FirstInstallReportsEveryStepInOrder) {
  testing::TempDir tmp;
  FakeContent server;
  std::string a = random_bytes(300'000, 7);
  std::vector<FileSpec> files = {
      {"Game/big.bin", random_bytes(3'000'000, 5)},
      {"Game/Sub/small.txt", text(1000, "abc")},
      {"empty.dat", ""},
      {"dup.bin", a + a, {300'000, 300'000}},  // one chunk listed twice
  };
  Manifest m = make_build("b1", files, server);
  auto dir = tmp / "game";

  InstallRun run = run_install(dir, m, server);
  ASSERT_TRUE(run.result) << run.result.error().report();
  expect_installed(dir, m, files);

  std::set<std::string> unique = chunk_hashes(m);
  std::uint64_t total = 0, unique_bytes = 0;
  for (auto& f : files) total += f.content.size();
  for (auto& f : m.files)
    for (auto& c : f.chunks)
      if (unique.erase(c.hash)) unique_bytes += c.size;
  unique = chunk_hashes(m);

  EXPECT_EQ(run.result->build, "b1");
  EXPECT_EQ(run.result->changed_files, 4u);
  EXPECT_EQ(run.result->downloaded_bytes, unique_bytes);
  EXPECT_EQ(run.result->reused_bytes, 300'000u);
  EXPECT_GE(run.result->seconds, 0.0);
  EXPECT_EQ(server.requests().size(), unique.size());  // the shared chunk once

  // checking x(1 + files), indexing, one downloading per chunk, one
  // assembling per file, finishing.
  std::vector<std::string> want = {"checking", "checking", "checking", "checking", "checking", "indexing"};
  want.insert(want.end(), unique.size(), "downloading");
  want.insert(want.end(), 4, "assembling");
  want.push_back("finishing");
  EXPECT_EQ(run.phases(), want);

  std::uint64_t examined = 0, last_downloaded = 0, assembled = 0;
  std::size_t checking_seen = 0, assembling_seen = 0;
  for (const InstallProgress& p : run.reports) {
    EXPECT_EQ(p.build, "b1");
    EXPECT_EQ(p.total_bytes, total);
    EXPECT_EQ(p.files_total, 4u);
    EXPECT_FALSE(p.message);
    if (p.phase == InstallPhase::Checking) {
      if (checking_seen > 0) examined += m.files[checking_seen - 1].size;
      ++checking_seen;
      EXPECT_EQ(p.done_bytes, examined);
      EXPECT_EQ(p.files_done, 0u);
      EXPECT_EQ(p.downloaded_bytes, 0u);
      EXPECT_EQ(p.bytes_per_second, 0u);
    } else if (p.phase == InstallPhase::Indexing) {
      EXPECT_EQ(p, (InstallProgress{InstallPhase::Indexing, "b1", 0, total, 0, 4, 0, 0, std::nullopt}));
    } else if (p.phase == InstallPhase::Downloading) {
      EXPECT_GT(p.done_bytes, last_downloaded);
      EXPECT_EQ(p.downloaded_bytes, p.done_bytes);
      EXPECT_GT(p.bytes_per_second, 0u);
      last_downloaded = p.done_bytes;
    } else if (p.phase == InstallPhase::Assembling) {
      assembled += m.files[assembling_seen++].size;
      EXPECT_EQ(p.done_bytes, assembled);
      EXPECT_EQ(p.downloaded_bytes, unique_bytes);
      EXPECT_EQ(p.bytes_per_second, 0u);
    } else {
      EXPECT_EQ(p, (InstallProgress{InstallPhase::Finishing, "b1", total, total, 4, 4, 0, unique_bytes, std::nullopt}));
    }
  }
  EXPECT_EQ(last_downloaded, unique_bytes);
}

TEST(InstallBuild, SameBuildAgainChangesNothingAndReadsNothing) {
  testing::TempDir tmp;
  Builds b;
  auto dir = tmp / "game";
  ASSERT_TRUE(run_install(dir, b.m1, b.server).result);
  // A file whose size and time the index vouches for is not read: damage
  // that keeps both goes unnoticed without verify.
  auto big = join_manifest_path(dir, "Game/big.bin");
  std::string damaged = flip_bit_keeping_time(big, b.big, 10);
  b.server.clear_requests();

  InstallRun run = run_install(dir, b.m1, b.server);
  ASSERT_TRUE(run.result) << run.result.error().report();
  EXPECT_EQ(run.result->changed_files, 0u);
  EXPECT_EQ(run.result->downloaded_bytes, 0u);
  EXPECT_EQ(run.result->reused_bytes, 0u);
  EXPECT_THAT(b.server.requests(), IsEmpty());
  EXPECT_THAT(run.phase_runs(), ElementsAre("checking", "indexing", "finishing"));
  EXPECT_EQ(run.reports[5].files_done, 5u);
  EXPECT_EQ(testing::read_file(big), damaged);
  EXPECT_FALSE(fs::exists(journal_path(dir)));
  EXPECT_FALSE(fs::exists(chunks_dir(dir)));
}

TEST(InstallBuild, VerifyRepairsADamagedFileFromItsIntactChunks) {
  testing::TempDir tmp;
  Builds b;
  auto dir = tmp / "game";
  ASSERT_TRUE(run_install(dir, b.m1, b.server).result);

  // An intact install first: every file is hashed, nothing changes.
  InstallRun clean = run_install(dir, b.m1, b.server, {.verify = true});
  ASSERT_TRUE(clean.result) << clean.result.error().report();
  EXPECT_EQ(clean.result->changed_files, 0u);
  EXPECT_EQ(clean.result->downloaded_bytes, 0u);
  EXPECT_EQ(clean.result->reused_bytes, 0u);

  auto big = join_manifest_path(dir, "Game/big.bin");
  flip_bit_keeping_time(big, b.big, 10);
  b.server.clear_requests();

  InstallRun run = run_install(dir, b.m1, b.server, {.verify = true});
  ASSERT_TRUE(run.result) << run.result.error().report();
  expect_installed(dir, b.m1, b.v1);
  EXPECT_EQ(run.result->changed_files, 1u);
  // Only the damaged chunk comes from the server; the rest is read from the
  // damaged file itself.
  const auto& first = file_of(b.m1, "Game/big.bin").chunks.front();
  EXPECT_THAT(b.server.requests(), ElementsAre(chunk_key(first.hash)));
  EXPECT_EQ(run.result->downloaded_bytes, first.size);
  EXPECT_EQ(run.result->reused_bytes, b.big.size() - first.size);
  // A damaged copy is nothing to roll back to.
  EXPECT_FALSE(fs::exists(previous_dir(dir)));
}

// Files are hashed side by side, but every report is made on the install's
// own thread and in manifest order, and each damaged file is found whatever
// its place among many.
TEST(InstallBuild, VerifyOfManyFilesReportsInManifestOrderOnTheCallersThread) {
  testing::TempDir tmp;
  FakeContent server;
  std::vector<FileSpec> files;
  for (int i = 0; i < 64; ++i)
    files.push_back({fmt::format("f/{:02}.bin", i), random_bytes(1000 + 7919 * (i % 13), 100 + i)});
  Manifest m = make_build("b1", files, server);
  auto dir = tmp / "game";
  ASSERT_TRUE(run_install(dir, m, server).result);
  const std::set<int> damaged = {0, 5, 6, 31, 63};
  for (int i : damaged)
    flip_bit_keeping_time(join_manifest_path(dir, files[i].path), files[i].content, 3);

  auto caller = std::this_thread::get_id();
  bool all_on_caller = true;
  InstallRun run = run_install(dir, m, server,
                               {.verify = true, .on_report = [&](const InstallProgress&, InstallControl&) {
                                  all_on_caller = all_on_caller && std::this_thread::get_id() == caller;
                                }});
  ASSERT_TRUE(run.result) << run.result.error().report();
  EXPECT_TRUE(all_on_caller);
  EXPECT_EQ(run.result->changed_files, damaged.size());
  ASSERT_GE(run.reports.size(), files.size() + 1);
  std::uint64_t examined = 0, intact = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    examined += files[i].content.size();
    if (!damaged.contains(static_cast<int>(i))) ++intact;
    const InstallProgress& r = run.reports[i + 1];
    EXPECT_EQ(r.phase, InstallPhase::Checking);
    EXPECT_EQ(r.done_bytes, examined) << i;
    EXPECT_EQ(r.files_done, intact) << i;
  }
  EXPECT_EQ(run.reports[files.size() + 1].phase, InstallPhase::Indexing);
  expect_installed(dir, m, files);
}

TEST(InstallBuild, RepairsDiscardTheDamagedCopyAndKeepTheRollBackCopy) {
  testing::TempDir tmp;
  Builds b;
  auto dir = tmp / "game";
  ASSERT_TRUE(run_install(dir, b.m1, b.server).result);
  // notes.txt, the same in both builds, is cut short before the update: the
  // update repairs it, and sets aside only what it replaces or removes.
  fs::resize_file(join_manifest_path(dir, "Game/Sub/notes.txt"), 100);
  InstallRun update = run_install(dir, b.m2, b.server);
  ASSERT_TRUE(update.result) << update.result.error().report();
  EXPECT_EQ(update.result->changed_files, 3u);
  const std::map<std::string, std::string> earlier = {{"Game/big.bin", b.big}, {"old.txt", "only in the first build"}};
  EXPECT_EQ(read_tree(previous_dir(dir)), earlier);

  // A verify run repairs the second build's own big.bin; the first build's
  // copy stays in "previous".
  flip_bit_keeping_time(join_manifest_path(dir, "Game/big.bin"), b.big2, 10);
  InstallRun repair = run_install(dir, b.m2, b.server, {.verify = true});
  ASSERT_TRUE(repair.result) << repair.result.error().report();
  EXPECT_EQ(repair.result->changed_files, 1u);
  expect_installed(dir, b.m2, b.v2);
  EXPECT_EQ(read_tree(previous_dir(dir)), earlier);

  ASSERT_TRUE(restore_previous_build(dir));
  EXPECT_EQ(read_tree(dir)["Game/big.bin"], b.big);
}

// The update onto the second build, once as an install and once as a verify
// run, each on its own copy of the first build.
struct InstallAndVerify {
  InstallRun install, verify;
  std::vector<std::string> install_requests, verify_requests;
};

InstallAndVerify install_and_verify(const fs::path& root, FakeContent& server, const Manifest& m1, const Manifest& m2,
                                    const std::function<void(const fs::path& dir)>& before = {}) {
  InstallAndVerify out;
  for (bool verify : {false, true}) {
    auto dir = root / (verify ? "verified" : "installed");
    EXPECT_TRUE(run_install(dir, m1, server).result);
    if (before) before(dir);
    server.clear_requests();
    (verify ? out.verify : out.install) = run_install(dir, m2, server, {.verify = verify});
    (verify ? out.verify_requests : out.install_requests) = server.sorted_requests();
  }
  return out;
}

TEST(InstallBuild, VerifyOntoANewBuildReusesWhatAnInstallReuses) {
  testing::TempDir tmp;
  FakeContent server;
  std::string world = random_bytes(3'000'000, 41), textures = random_bytes(1'000'000, 42);
  std::vector<FileSpec> v1 = {{"Paks/world.pak", world}, {"Paks/textures.pak", textures}, {"notes.txt", "notes"}};
  // world.pak moves to a new folder, textures.pak grows by an insertion.
  std::vector<FileSpec> v2 = {{"Paks/Moved/world.pak", world},
                              {"Paks/textures.pak", textures.substr(0, 500'000) + "new" + textures.substr(500'000)},
                              {"notes.txt", "notes"}};
  Manifest m1 = make_build("b1", v1, server), m2 = make_build("b2", v2, server);

  InstallAndVerify r = install_and_verify(tmp.path(), server, m1, m2);
  ASSERT_TRUE(r.install.result) << r.install.result.error().report();
  ASSERT_TRUE(r.verify.result) << r.verify.result.error().report();
  expect_installed(tmp / "installed", m2, v2);
  expect_installed(tmp / "verified", m2, v2);
  // Both take the moved file from its installed copy and fetch only the
  // chunks around the insertion.
  EXPECT_EQ(r.install.result->downloaded_bytes, sizes_of_new_chunks(m2, m1));
  EXPECT_LE(r.verify.result->downloaded_bytes, r.install.result->downloaded_bytes);
  EXPECT_EQ(r.verify.result->reused_bytes, r.install.result->reused_bytes);
  EXPECT_EQ(r.verify_requests, r.install_requests);
  EXPECT_EQ(r.verify_requests, new_chunk_keys(m2, m1));
}

TEST(InstallBuild, DamagedInstalledFileIsASourceOnlyForItsIntactChunks) {
  testing::TempDir tmp;
  Builds b;
  // big.bin changes size in the update, so checking never hashes it: only
  // reading its chunks for the new copy shows the damage.
  std::string damaged_hash;
  std::uint64_t damaged_size = 0, offset = 0;
  for (auto& c : file_of(b.m1, "Game/big.bin").chunks) {
    if (offset <= 3'500'000 && 3'500'000 < offset + c.size) damaged_hash = c.hash, damaged_size = c.size;
    offset += c.size;
  }
  ASSERT_FALSE(damaged_hash.empty());
  auto damage = [&](const fs::path& dir) {
    flip_bit_keeping_time(join_manifest_path(dir, "Game/big.bin"), b.big, 3'500'000);
  };

  InstallAndVerify r = install_and_verify(tmp.path(), b.server, b.m1, b.m2, damage);
  ASSERT_TRUE(r.install.result) << r.install.result.error().report();
  ASSERT_TRUE(r.verify.result) << r.verify.result.error().report();
  expect_installed(tmp / "installed", b.m2, b.v2);
  expect_installed(tmp / "verified", b.m2, b.v2);
  // The damaged chunk comes from the server as well as the new ones.
  auto want = new_chunk_keys(b.m2, b.m1);
  want.push_back(chunk_key(damaged_hash));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(r.install_requests, want);
  EXPECT_EQ(r.verify_requests, want);
  EXPECT_EQ(r.install.result->downloaded_bytes, sizes_of_new_chunks(b.m2, b.m1) + damaged_size);
  EXPECT_EQ(r.verify.result->downloaded_bytes, r.install.result->downloaded_bytes);
  EXPECT_EQ(r.install.result->reused_bytes,
            b.big2.size() + b.other.size() - sizes_of_new_chunks(b.m2, b.m1) - damaged_size);
  EXPECT_EQ(r.verify.result->reused_bytes, r.install.result->reused_bytes);
}

TEST(InstallBuild, UpdateTakesUnchangedChunksFromIntactInstalledFiles) {
  testing::TempDir tmp;
  Builds b;
  auto dir = tmp / "game";
  ASSERT_TRUE(run_install(dir, b.m1, b.server).result);
  b.server.clear_requests();

  InstallRun run = run_install(dir, b.m2, b.server);
  ASSERT_TRUE(run.result) << run.result.error().report();
  expect_installed(dir, b.m2, b.v2);

  // Only the chunks around the insertion are new; the copy of other.bin is
  // read from the installed other.bin.
  auto want = new_chunk_keys(b.m2, b.m1);
  EXPECT_GE(want.size(), 1u);
  EXPECT_LE(want.size(), 3u);
  EXPECT_EQ(b.server.sorted_requests(), want);
  EXPECT_EQ(run.result->changed_files, 2u);
  EXPECT_EQ(run.result->downloaded_bytes, sizes_of_new_chunks(b.m2, b.m1));
  EXPECT_EQ(run.result->reused_bytes, b.big2.size() + b.other.size() - sizes_of_new_chunks(b.m2, b.m1));

  // The replaced and the removed files went to "previous".
  EXPECT_EQ(read_tree(previous_dir(dir)),
            (std::map<std::string, std::string>{{"Game/big.bin", b.big}, {"old.txt", "only in the first build"}}));
}

TEST(InstallBuild, UpdateCutsPresentCopiesTheIndexCannotVouchFor) {
  testing::TempDir tmp;
  Builds b;
  auto dir = tmp / "game";
  ASSERT_TRUE(run_install(dir, b.m1, b.server).result);
  // New times: nothing is intact any more, so big.bin's present copy is cut.
  for (auto name : {"Game/big.bin", "other.bin"}) {
    auto p = join_manifest_path(dir, name);
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
  }
  b.server.clear_requests();

  InstallRun run = run_install(dir, b.m2, b.server);
  ASSERT_TRUE(run.result) << run.result.error().report();
  expect_installed(dir, b.m2, b.v2);
  // big.bin's unchanged chunks are found by cutting it; other.bin is hashed,
  // found up to date and its refreshed entry then vouches for it as the
  // source of the new copy.
  EXPECT_EQ(b.server.sorted_requests(), new_chunk_keys(b.m2, b.m1));
}

TEST(InstallBuild, PresentFilesWithoutAnIndexAreHashedAndKept) {
  testing::TempDir tmp;
  Builds b;
  auto dir = tmp / "game";
  write_tree(dir, b.v1);
  InstallRun run = run_install(dir, b.m1, b.server);
  ASSERT_TRUE(run.result) << run.result.error().report();
  expect_installed(dir, b.m1, b.v1);
  EXPECT_EQ(run.result->changed_files, 0u);
  EXPECT_THAT(b.server.requests(), IsEmpty());
  EXPECT_FALSE(fs::exists(previous_dir(dir)));
}

// Indexing looks for present copies folder by folder: one in a folder of its
// own is still cut when the build's other folders are not there at all.
TEST(InstallBuild, APresentCopyIsCutWhereTheOtherFoldersAreMissing) {
  testing::TempDir tmp;
  FakeContent server;
  std::string big = random_bytes(1'500'000, 41);
  std::vector<FileSpec> files = {
      {"Deep/Folder/big.bin", big}, {"Missing/a.bin", random_bytes(3000, 42)}, {"top.bin", "at the top"}};
  Manifest m = make_build("b1", files, server);
  ASSERT_GT(m.files[0].chunks.size(), 1u);
  auto dir = tmp / "game";
  std::string edited = big;
  edited.replace(edited.size() - 100, 100, std::string(100, 'x'));
  write_tree(dir, {{"Deep/Folder/big.bin", edited}});

  InstallRun run = run_install(dir, m, server);
  ASSERT_TRUE(run.result) << run.result.error().report();
  EXPECT_EQ(read_tree(dir), tree_of(files));
  // Only the edited last chunk of big.bin is fetched, beside the other files.
  std::vector<std::string> expected = {chunk_key(m.files[0].chunks.back().hash), chunk_key(m.files[1].chunks[0].hash),
                                       chunk_key(m.files[2].chunks[0].hash)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(server.sorted_requests(), expected);
}

TEST(InstallBuild, UpdateTakesChunksFromTheChunkStoreFirst) {
  testing::TempDir tmp;
  Builds b;
  auto dir = tmp / "game";
  ASSERT_TRUE(run_install(dir, b.m1, b.server).result);
  // A chunk left by an unfinished run, plus entries that are not chunks.
  auto want = new_chunk_keys(b.m2, b.m1);
  ASSERT_FALSE(want.empty());
  std::string hash = fs::path(want.front()).stem().string();
  std::string plain;
  for (auto& f : b.m2.files) {
    std::uint64_t off = 0;
    for (auto& c : f.chunks) {
      if (c.hash == hash && plain.empty()) plain = (f.path == "Game/big.bin" ? b.big2 : b.other).substr(off, c.size);
      off += c.size;
    }
  }
  ASSERT_EQ(sha256_hex(plain), hash);
  fs::create_directories(chunks_dir(dir));
  testing::write_file(chunks_dir(dir) / hash, plain);
  testing::write_file(chunks_dir(dir) / (hash + ".part"), "half a chunk");
  testing::write_file(chunks_dir(dir) / "short-name", "junk");
  b.server.clear_requests();

  InstallRun run = run_install(dir, b.m2, b.server);
  ASSERT_TRUE(run.result) << run.result.error().report();
  expect_installed(dir, b.m2, b.v2);
  want.erase(want.begin());
  EXPECT_EQ(b.server.sorted_requests(), want);
}

TEST(InstallBuild, AFolderWhereTheBuildNeedsAFileStopsTheInstallUntouched) {
  testing::TempDir tmp;
  Builds b;
  auto dir = tmp / "game";
  ASSERT_TRUE(run_install(dir, b.m1, b.server).result);
  ASSERT_TRUE(run_install(dir, b.m2, b.server).result);
  auto previous = read_tree(previous_dir(dir));
  testing::write_file(dir / "Saved" / "slot1.sav", "my save");
  std::vector<FileSpec> v3 = b.v2;
  v3.push_back({"Saved", "a file of the new build"});
  Manifest m3 = make_build("b3", v3, b.server);
  b.server.clear_requests();

  InstallRun run = run_install(dir, m3, b.server);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(),
            fmt::format("the folder {} is in the way of a game file; move it elsewhere and try again",
                        (dir / "Saved").string()));
  EXPECT_THAT(b.server.requests(), IsEmpty());
  auto want = tree_of(b.v2);
  want["Saved/slot1.sav"] = "my save";
  EXPECT_EQ(read_tree(dir), want);
  EXPECT_EQ(load_install_index(dir).build, "b2");
  EXPECT_EQ(read_tree(previous_dir(dir)), previous);
  EXPECT_FALSE(fs::exists(journal_path(dir)));
}

TEST(InstallBuild, EmptyManifestRemovesTheInstalledBuild) {
  testing::TempDir tmp;
  Builds b;
  auto dir = tmp / "game";
  ASSERT_TRUE(run_install(dir, b.m1, b.server).result);
  Manifest empty = make_build("b0", {}, b.server);
  auto control = std::make_shared<InstallControl>();
  control->cancelled = true;  // no control check is ever made
  InstallRun run = run_install(dir, empty, b.server, {.control = control});
  ASSERT_TRUE(run.result) << run.result.error().report();
  EXPECT_THAT(run.phases(), ElementsAre("checking", "indexing", "finishing"));
  EXPECT_THAT(read_tree(dir), IsEmpty());
  EXPECT_EQ(read_tree(previous_dir(dir)).size(), b.v1.size());
  EXPECT_EQ(load_install_index(dir).build, "b0");

  // Nothing installed and nothing to install: only the index is saved.
  testing::TempDir tmp2;
  InstallRun bare = run_install(tmp2 / "game", empty, b.server, {.control = control});
  ASSERT_TRUE(bare.result) << bare.result.error().report();
  EXPECT_FALSE(fs::exists(journal_path(tmp2 / "game")));
  EXPECT_EQ(load_install_index(tmp2 / "game").build, "b0");
}

TEST(InstallBuild, AnEditedIndexCannotMoveFilesFromOutsideTheGame) {
  testing::TempDir tmp;
  Builds b;
  auto dir = tmp / "game";
  ASSERT_TRUE(run_install(dir, b.m1, b.server).result);
  testing::write_file(tmp / "outside.sav", "keep me");
  InstallIndex index = load_install_index(dir);
  ASSERT_TRUE(index.manifest);
  index.manifest->files.push_back(ManifestFile{.path = "../outside.sav", .size = 7, .sha256 = std::string(64, 'a')});
  ASSERT_TRUE(save_install_index(dir, index));

  InstallRun run = run_install(dir, make_build("b0", {}, b.server), b.server);
  ASSERT_TRUE(run.result) << run.result.error().report();
  EXPECT_EQ(testing::read_file(tmp / "outside.sav"), "keep me");
}

// --- Pause and cancel ------------------------------------------------------

TEST(InstallBuild, CancelBeforeTheStartStopsAtTheFirstFile) {
  testing::TempDir tmp;
  Builds b;
  auto dir = tmp / "game";
  auto control = std::make_shared<InstallControl>();
  control->cancelled = true;
  InstallRun run = run_install(dir, b.m1, b.server, {.control = control});
  ASSERT_FALSE(run.result);
  EXPECT_TRUE(run.result.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(run.result.error().message(), "cancelled");
  EXPECT_THAT(run.phases(), ElementsAre("checking"));
  EXPECT_TRUE(fs::is_directory(launcher_dir(dir)));
}

struct CancelCase {
  std::string at_phase;  // cancel at the first report of this phase
  std::vector<std::string> runs;  // the phases reported, folded
};

TEST(InstallBuild, CancelInEachPhaseStopsAtTheNextControlCheck) {
  const std::vector<CancelCase> cases = {
      {"checking", {"checking"}},
      {"indexing", {"checking", "indexing"}},  // the patch's control check comes before its report
      {"patching", {"checking", "indexing", "patching"}},
      {"downloading", {"checking", "indexing", "patching", "downloading"}},
      {"assembling", {"checking", "indexing", "patching", "downloading", "assembling"}},
  };
  for (const CancelCase& c : cases) {
    SCOPED_TRACE(c.at_phase);
    testing::TempDir tmp;
    Builds b;
    auto dir = tmp / "game";
    ASSERT_TRUE(run_install(dir, b.m1, b.server).result);
    // A patch for notes.txt (so that patching has a report), and a second
    // changed file so that assembling has a file after the first report.
    std::vector<FileSpec> v2 = b.v2;
    v2[1].content = text(5000, "thornvalE ");
    Manifest m2 = make_build("b2", v2, b.server);
    add_patch(m2, "Game/Sub/notes.txt", "b1", b.v1[1].content, v2[1].content, "patches/notes", b.server);

    InstallRun run = run_install(dir, m2, b.server, {.on_report = [&](const InstallProgress& p, InstallControl& ctl) {
                                                if (phase_name(p.phase) == c.at_phase) ctl.cancelled = true;
                                              }});
    ASSERT_FALSE(run.result);
    EXPECT_TRUE(run.result.error().is(ErrorKind::Cancelled)) << run.result.error().report();
    EXPECT_EQ(run.phase_runs(), c.runs);
    if (c.at_phase == "checking") {
      EXPECT_EQ(run.reports.size(), 1u);
    }
    if (c.at_phase == "assembling") {
      EXPECT_EQ(run.count("assembling"), 1u);
    }
    // The installed build is untouched, no journal was written, and the
    // patch fetched before a cancel is gone.
    EXPECT_THAT(chunk_store_leftovers(dir), IsEmpty());
    EXPECT_EQ(read_tree(dir), tree_of(b.v1));
    EXPECT_EQ(load_install_index(dir).build, "b1");
    EXPECT_FALSE(fs::exists(journal_path(dir)));
    if (c.at_phase == "downloading") {
      // Downloads past their control check completed and their chunks stay.
      std::size_t stored = 0;
      for (auto& e : fs::directory_iterator(chunks_dir(dir))) stored += e.path().filename().string().size() == 64;
      EXPECT_EQ(stored, run.count("downloading"));
    }
  }
}

TEST(InstallBuild, PauseWaitsInStepsOf200msAndGoesOn) {
  testing::TempDir tmp;
  Builds b;
  auto dir = tmp / "game";
  std::vector<std::chrono::nanoseconds> sleeps;
  auto control = std::make_shared<InstallControl>();
  RunOptions opts{.control = control};
  opts.hooks.clock.sleep = [&](std::chrono::nanoseconds d) {
    sleeps.push_back(d);
    if (sleeps.size() == 3) control->paused = false;
  };
  int assembling = 0;
  opts.on_report = [&](const InstallProgress& p, InstallControl& ctl) {
    if (p.phase == InstallPhase::Assembling && ++assembling == 1) ctl.paused = true;
  };
  InstallRun run = run_install(dir, b.m1, b.server, opts);
  ASSERT_TRUE(run.result) << run.result.error().report();
  expect_installed(dir, b.m1, b.v1);
  EXPECT_THAT(sleeps, ElementsAre(std::chrono::milliseconds(200), std::chrono::milliseconds(200),
                                  std::chrono::milliseconds(200)));
}

TEST(CheckControl, CancelWinsOverPause) {
  InstallControl control;
  control.paused = true;
  control.cancelled = true;
  int sleeps = 0;
  Clock clock{.now = [] { return std::chrono::steady_clock::now(); },
              .sleep = [&](std::chrono::nanoseconds) { ++sleeps; }};
  auto r = check_control(control, clock);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(sleeps, 0);

  // Cancelled while paused: the next poll ends it.
  control.cancelled = false;
  clock.sleep = [&](std::chrono::nanoseconds) {
    if (++sleeps == 2) control.cancelled = true;
  };
  r = check_control(control, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(sleeps, 2);
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
}

}  // namespace
}  // namespace tv
