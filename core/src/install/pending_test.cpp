// The promise of every command: the build the index names is the build on
// disk. Each command is cut short at every step it takes, then the next
// command runs; updates turn files into folders and back; three builds
// follow each other with a roll back between.
#include "install/pending.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "install/game.h"
#include "install/index.h"
#include "install/journal.h"
#include "install/rollback.h"
#include "install/uninstall.h"
#include "platform/files.h"
#include "testing/test_builds.h"
#include "util/sha256.h"

namespace tv {
namespace {

using namespace tv::engine_testing;
namespace fs = std::filesystem;

constexpr std::string_view kSave = "Saved/slot1.sav";

struct Builds {
  FakeContent server;
  std::string base = random_bytes(300'000, 1);
  std::vector<FileSpec> v1 = {
      {"Thornvale.exe", "game 1"},
      {"Content/Paks/base.pak", base},
      {"Content/x", "a file that becomes a folder"},
      {"Content/y/inner.txt", "in a folder that becomes a file"},
      {"gone.txt", "removed by build 2"},
  };
  std::vector<FileSpec> v2 = {
      {"Thornvale.exe", "game 2"},
      {"Content/Paks/base.pak", base},
      {"Content/Paks/added.pak", random_bytes(200'000, 2)},
      {"Content/x/now.txt", "x is a folder"},
      {"Content/y", "y is a file"},
  };
  std::vector<FileSpec> v3 = {
      {"Thornvale.exe", "game 3"},
      {"Content/Paks/base.pak", base},
      {"Content/x", "a file again"},
  };
  Manifest m1 = make_build("b1", v1, server);
  Manifest m2 = make_build("b2", v2, server);
  Manifest m3 = make_build("b3", v3, server);

  testing::TempDir tmp;
  fs::path dir = tmp / "game";

  Builds() { testing::write_file(join_manifest_path(dir, kSave), "the player's save"); }

  void install(const Manifest& m) {
    InstallRun run = run_install(dir, m, server);
    ASSERT_TRUE(run.result) << m.build << ": " << run.result.error().report();
  }
};

// Exactly the build's files, the newer build's files that a roll back kept
// and the player's save, the index naming that build and recording each of
// its files and kept files as they are, and nothing left to finish.
// Paths and digests, so that a failure prints something readable.
std::map<std::string, std::string> digests(const std::map<std::string, std::string>& tree) {
  std::map<std::string, std::string> out;
  for (const auto& [path, content] : tree) out[path] = sha256_hex(content).substr(0, 12);
  return out;
}

void expect_exactly(const Builds& b, std::vector<FileSpec> files, const std::string& build,
                    const std::vector<FileSpec>& kept = {}) {
  SCOPED_TRACE("expecting " + build);
  files.insert(files.end(), kept.begin(), kept.end());
  auto expected = tree_of(files);
  expected[std::string(kSave)] = "the player's save";
  EXPECT_EQ(digests(read_tree(b.dir)), digests(expected));
  EXPECT_FALSE(has_pending_change(b.dir));
  InstallIndex index = load_install_index(b.dir);
  EXPECT_EQ(index.build, build);
  for (const FileSpec& f : files) {
    auto meta = platform::file_metadata(join_manifest_path(b.dir, f.path));
    ASSERT_TRUE(meta) << f.path;
    ASSERT_TRUE(index.files.contains(f.path)) << f.path;
    EXPECT_EQ(index.files.at(f.path).size, meta->size) << f.path;
    EXPECT_EQ(index.files.at(f.path).mtime, meta->mtime) << f.path;
  }
}

void expect_uninstalled(const Builds& b) {
  EXPECT_EQ(digests(read_tree(b.dir)),
            digests(std::map<std::string, std::string>{{std::string(kSave), "the player's save"}}));
  EXPECT_FALSE(fs::exists(launcher_dir(b.dir)));
}

Error crash() { return Error("crashed here"); }

// A command run after another was cut short, with what it must leave.
struct Next {
  const char* name;
  std::function<void(Builds&)> run;
};

// A hook that fails its n-th call, counting calls in `seen`.
template <typename Step>
auto cut_at(std::size_t n, std::shared_ptr<std::size_t> seen = std::make_shared<std::size_t>(0)) {
  return [n, seen](Step, const fs::path&) -> Result<void> {
    if ((*seen)++ == n) return fail(crash());
    return {};
  };
}

std::size_t swap_steps() {
  Builds b;
  b.install(b.m1);
  std::size_t steps = 0;
  RunOptions count;
  count.hooks.swap = [&](SwapStep, const fs::path&) -> Result<void> {
    ++steps;
    return {};
  };
  EXPECT_TRUE(run_install(b.dir, b.m2, b.server, count).result);
  return steps;
}

std::size_t rollback_steps() {
  Builds b;
  b.install(b.m1);
  b.install(b.m2);
  std::size_t steps = 0;
  EXPECT_TRUE(restore_previous_build(b.dir, [&](RollbackStep, const fs::path&) -> Result<void> {
    ++steps;
    return {};
  }));
  return steps;
}

TEST(EveryCommand, UpdatesTurnFilesIntoFoldersAndBack) {
  Builds b;
  b.install(b.m1);
  b.install(b.m2);
  expect_exactly(b, b.v2, "b2");
  ASSERT_TRUE(restore_previous_build(b.dir));
  expect_exactly(b, b.v1, "b1", {b.v2[2]});
  b.install(b.m2);
  expect_exactly(b, b.v2, "b2");
  b.install(b.m3);
  expect_exactly(b, b.v3, "b3");
  ASSERT_TRUE(restore_previous_build(b.dir));
  expect_exactly(b, b.v2, "b2");
  ASSERT_TRUE(remove_installation(b.dir));
  expect_uninstalled(b);
}

// A newer build's files that a roll back left in place are the index's to
// account for: the next install sets aside those it does not list, and an
// uninstall removes them.
TEST(EveryCommand, NoFileOfARolledBackBuildIsForgotten) {
  struct Case {
    const char* name;
    std::function<const Manifest&(const Builds&)> next;
    std::function<const std::vector<FileSpec>&(const Builds&)> files;
  };
  const Case cases[] = {
      {"then build 3", [](const Builds& b) -> const Manifest& { return b.m3; },
       [](const Builds& b) -> const std::vector<FileSpec>& { return b.v3; }},
      {"then build 1 again", [](const Builds& b) -> const Manifest& { return b.m1; },
       [](const Builds& b) -> const std::vector<FileSpec>& { return b.v1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builds b;
    b.install(b.m1);
    b.install(b.m2);
    ASSERT_TRUE(restore_previous_build(b.dir));
    EXPECT_EQ(testing::read_file(join_manifest_path(b.dir, "Content/Paks/added.pak")), b.v2[2].content);
    b.install(c.next(b));
    expect_exactly(b, c.files(b), c.next(b).build);
    ASSERT_TRUE(remove_installation(b.dir));
    expect_uninstalled(b);
  }

  // Straight from the roll back to an uninstall.
  Builds b;
  b.install(b.m1);
  b.install(b.m2);
  ASSERT_TRUE(restore_previous_build(b.dir));
  ASSERT_TRUE(remove_installation(b.dir));
  expect_uninstalled(b);
}

// An update cut short at each step of its swap, then each command that
// changes or starts the game: every one finishes the swap before anything
// else, and what it then does leaves exactly one build.
TEST(EveryCommand, FinishesAnUpdateCutShortFirst) {
  const Next commands[] = {
      {"roll back",
       [](Builds& b) {
         ASSERT_TRUE(restore_previous_build(b.dir));
         expect_exactly(b, b.v1, "b1", {b.v2[2]});
         b.install(b.m2);  // and nothing replays the old swap over it
         expect_exactly(b, b.v2, "b2");
       }},
      {"uninstall",
       [](Builds& b) {
         ASSERT_TRUE(remove_installation(b.dir));
         expect_uninstalled(b);
       }},
      {"launch",
       [](Builds& b) {
         // The stand-in executable is no program; what counts is the folder
         // the game would start from.
         (void)spawn_game(b.dir, Environment::production, std::nullopt, "release");
         expect_exactly(b, b.v2, "b2");
       }},
      {"install", [](Builds& b) { b.install(b.m2), expect_exactly(b, b.v2, "b2"); }},
  };
  const std::size_t steps = swap_steps();
  ASSERT_GE(steps, 8u);
  for (const Next& next : commands)
    for (std::size_t n = 0; n < steps; ++n) {
      SCOPED_TRACE(std::string(next.name) + " after a swap cut at step " + std::to_string(n));
      Builds b;
      b.install(b.m1);
      RunOptions opts;
      opts.hooks.swap = cut_at<SwapStep>(n);
      ASSERT_FALSE(run_install(b.dir, b.m2, b.server, opts).result);
      EXPECT_TRUE(has_pending_change(b.dir));
      next.run(b);
    }
}

TEST(EveryCommand, ARollBackCutShortIsFinishedByTheNextCommand) {
  const Next commands[] = {
      {"roll back again",
       [](Builds& b) {
         ASSERT_TRUE(restore_previous_build(b.dir));
         expect_exactly(b, b.v1, "b1", {b.v2[2]});
       }},
      {"install",
       [](Builds& b) {
         b.install(b.m2);
         expect_exactly(b, b.v2, "b2");
       }},
      {"uninstall",
       [](Builds& b) {
         ASSERT_TRUE(remove_installation(b.dir));
         expect_uninstalled(b);
       }},
  };
  const std::size_t steps = rollback_steps();
  ASSERT_GE(steps, 6u);
  for (const Next& next : commands)
    for (std::size_t n = 0; n < steps; ++n) {
      SCOPED_TRACE(std::string(next.name) + " after a roll back cut at step " + std::to_string(n));
      Builds b;
      b.install(b.m1);
      b.install(b.m2);
      auto cut = restore_previous_build(b.dir, cut_at<RollbackStep>(n));
      ASSERT_FALSE(cut);
      if (n == 0) {
        // Before its journal: nothing has moved.
        EXPECT_FALSE(has_pending_change(b.dir));
        expect_exactly(b, b.v2, "b2");
      } else {
        EXPECT_TRUE(has_pending_change(b.dir));
        EXPECT_NE(cut.error().message().find("is unfinished"), std::string::npos) << cut.error().report();
      }
      next.run(b);
    }
}

std::size_t uninstall_steps() {
  Builds b;
  b.install(b.m1);
  b.install(b.m2);
  std::size_t steps = 0;
  EXPECT_TRUE(remove_installation(b.dir, [&](UninstallStep, const fs::path&) -> Result<void> {
    ++steps;
    return {};
  }));
  return steps;
}

// Only the player's save is left, and at most the launcher folder's lock
// of a command that finished the uninstall and then had nothing to do.
void expect_only_the_save(const Builds& b) {
  EXPECT_EQ(digests(read_tree(b.dir)),
            digests(std::map<std::string, std::string>{{std::string(kSave), "the player's save"}}));
  EXPECT_FALSE(has_pending_change(b.dir));
  EXPECT_EQ(load_install_index(b.dir).build, std::nullopt);
  EXPECT_FALSE(fs::exists(previous_dir(b.dir)));
}

// Cut at its journal, at each deletion, while the launcher folder is
// cleared and at the journal's deletion: the index is gone from the first
// step on, so nothing reads the build as installed, and each next command
// finishes the uninstall before it does anything else.
TEST(EveryCommand, AnUninstallCutShortIsFinishedByTheNextCommand) {
  const Next commands[] = {
      {"check",
       [](Builds& b) {
         // What check and the View read: no build, something to finish.
         EXPECT_EQ(load_install_index(b.dir).build, std::nullopt);
         EXPECT_TRUE(has_pending_change(b.dir));
       }},
      {"launch",
       [](Builds& b) {
         auto started = spawn_game(b.dir, Environment::production, std::nullopt, "release");
         ASSERT_FALSE(started);
         EXPECT_EQ(started.error().report(), "Thornvale isn't installed in " + b.dir.string());
         expect_only_the_save(b);
       }},
      {"roll back",
       [](Builds& b) {
         auto r = restore_previous_build(b.dir);
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().report(), "there is no earlier build to go back to");
         expect_only_the_save(b);
       }},
      {"install",
       [](Builds& b) {
         b.install(b.m1);
         expect_exactly(b, b.v1, "b1");
         ASSERT_FALSE(fs::exists(previous_dir(b.dir)));
       }},
      {"verify",
       [](Builds& b) {
         RunOptions verify;
         verify.verify = true;
         InstallRun run = run_install(b.dir, b.m2, b.server, verify);
         ASSERT_TRUE(run.result) << run.result.error().report();
         expect_exactly(b, b.v2, "b2");
       }},
      {"uninstall again",
       [](Builds& b) {
         ASSERT_TRUE(remove_installation(b.dir));
         expect_uninstalled(b);
       }},
  };
  const std::size_t steps = uninstall_steps();
  ASSERT_GE(steps, 8u);  // the journal, five files, the launcher folder, the journal again
  for (const Next& next : commands)
    for (std::size_t n = 1; n < steps; ++n) {
      SCOPED_TRACE(std::string(next.name) + " after an uninstall cut at step " + std::to_string(n));
      Builds b;
      b.install(b.m1);
      b.install(b.m2);
      auto cut = remove_installation(b.dir, cut_at<UninstallStep>(n));
      ASSERT_FALSE(cut);
      EXPECT_NE(cut.error().message().find("is unfinished"), std::string::npos) << cut.error().report();
      next.run(b);
    }

  // Cut before its journal: nothing has changed.
  Builds b;
  b.install(b.m1);
  b.install(b.m2);
  ASSERT_FALSE(remove_installation(b.dir, cut_at<UninstallStep>(0)));
  expect_exactly(b, b.v2, "b2");
  ASSERT_TRUE(restore_previous_build(b.dir));
  EXPECT_EQ(load_install_index(b.dir).build, "b1");
}

// A repair replaces the damaged copy in one rename: cut short anywhere
// before its journal, the file is still there, damaged or repaired.
TEST(EveryCommand, ARepairNeverLeavesAFileMissing) {
  for (auto point : {kPointBeforePreviousRemoved, kPointBeforeJournal, kPointBeforeCommit}) {
    SCOPED_TRACE(std::string(point));
    Builds b;
    b.install(b.m1);
    auto pak = join_manifest_path(b.dir, "Content/Paks/base.pak");
    std::string damaged = b.base;
    damaged[1000] ^= 1;
    testing::write_file(pak, damaged);
    RunOptions opts{.verify = true};
    opts.hooks.interrupt = [point](std::string_view at) -> Result<void> {
      if (at == point) return fail(crash());
      return {};
    };
    ASSERT_FALSE(run_install(b.dir, b.m1, b.server, opts).result);
    ASSERT_TRUE(fs::exists(pak));
    std::string now = testing::read_file(pak);
    EXPECT_TRUE(now == damaged || now == b.base);
    ASSERT_TRUE(run_install(b.dir, b.m1, b.server, RunOptions{.verify = true}).result);
    expect_exactly(b, b.v1, "b1");
  }
}

// A game file replaced by a folder: a verify clears an empty one (empty
// folders inside it too) and puts the file in place, exactly; one that holds
// the player's file stops it before anything moves, naming the folder.
TEST(EveryCommand, AVerifyRepairsAFileReplacedByAFolder) {
  Builds b;
  b.install(b.m1);
  const fs::path pak = join_manifest_path(b.dir, "Content/Paks/base.pak");
  fs::remove(pak);
  fs::create_directories(pak / "empty" / "too");
  RunOptions verify{.verify = true};
  InstallRun run = run_install(b.dir, b.m1, b.server, verify);
  ASSERT_TRUE(run.result) << run.result.error().report();
  EXPECT_EQ(run.result->changed_files, 1u);
  expect_exactly(b, b.v1, "b1");

  fs::remove(pak);
  testing::write_file(pak / "mine.txt", "the player's");
  run = run_install(b.dir, b.m1, b.server, RunOptions{.verify = true});
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().report(),
            "the folder " + pak.string() + " is in the way of a game file; move it elsewhere and try again");
  EXPECT_EQ(testing::read_file(pak / "mine.txt"), "the player's");
  EXPECT_FALSE(has_pending_change(b.dir));
}

// What a player keeps where the new build puts a file or a folder stops the
// install before anything moves.
TEST(EveryCommand, ThePlayersFilesInTheWayStopTheInstall) {
  {
    // A folder of the player's where the new build puts a file.
    Builds b;
    b.install(b.m1);
    testing::write_file(join_manifest_path(b.dir, "Content/y/mine.txt"), "mine");
    InstallRun run = run_install(b.dir, b.m2, b.server);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), "the folder " + join_manifest_path(b.dir, "Content/y").string() +
                                                " is in the way of a game file; move it elsewhere and try again");
    EXPECT_EQ(load_install_index(b.dir).build, "b1");
    EXPECT_FALSE(has_pending_change(b.dir));
    EXPECT_EQ(testing::read_file(join_manifest_path(b.dir, "Content/y/inner.txt")), b.v1[3].content);
    EXPECT_EQ(testing::read_file(join_manifest_path(b.dir, "Content/y/mine.txt")), "mine");
  }
  {
    // A file of the player's where the new build needs a folder.
    Builds b;
    b.install(b.m1);
    Manifest modded = make_build("b2", {{"Thornvale.exe", "game 2"}, {"Mods/pack/a.pak", "a"}}, b.server);
    testing::write_file(join_manifest_path(b.dir, "Mods"), "the player's notes");
    InstallRun run = run_install(b.dir, modded, b.server);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(),
              "the file " + (b.dir / "Mods").string() + " is in the way of a game folder; move it elsewhere and try again");
    EXPECT_EQ(testing::read_file(b.dir / "Mods"), "the player's notes");
    EXPECT_EQ(load_install_index(b.dir).build, "b1");
    EXPECT_FALSE(has_pending_change(b.dir));
  }
}

// A roll back whose way is blocked by a file no build accounts for changes
// nothing.
TEST(EveryCommand, ThePlayersFileInTheWayStopsARollBack) {
  Builds b;
  b.install(b.m1);
  b.install(b.m2);
  testing::write_file(join_manifest_path(b.dir, "Content/x/mine.txt"), "mine");
  auto r = restore_previous_build(b.dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the folder " + join_manifest_path(b.dir, "Content/x").string() +
                                     " is in the way of a file of the earlier build; move it elsewhere and try again");
  EXPECT_FALSE(has_pending_change(b.dir));
  EXPECT_EQ(load_install_index(b.dir).build, "b2");
  fs::remove(join_manifest_path(b.dir, "Content/x/mine.txt"));
  ASSERT_TRUE(restore_previous_build(b.dir));
  expect_exactly(b, b.v1, "b1", {b.v2[2]});
}

// A journal that cannot be read names nothing that could be finished: the
// commands that would go on to change the game refuse, naming the game
// folder; an uninstall deletes it with the rest.
TEST(EveryCommand, AnUnreadableJournalStopsAllButUninstall) {
  Builds b;
  b.install(b.m1);
  testing::write_file(journal_path(b.dir), "{\"build\":");
  for (auto [name, result] : std::initializer_list<std::pair<const char*, std::function<Result<void>()>>>{
           {"roll back", [&] { return restore_previous_build(b.dir); }},
           {"install", [&]() -> Result<void> {
              TV_TRY(run_install(b.dir, b.m1, b.server).result);
              return {};
            }}}) {
    SCOPED_TRACE(name);
    auto r = result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the last update of the game in " + b.dir.string() +
                                       " is unfinished: close whatever uses the game's files (the game itself, "
                                       "perhaps), then try again");
    EXPECT_TRUE(fs::exists(journal_path(b.dir)));
    EXPECT_EQ(load_install_index(b.dir).build, "b1");
  }
  ASSERT_TRUE(remove_installation(b.dir));
  expect_uninstalled(b);
}

// The index that the caller read before the install took the lock is used
// only while its file is unchanged: a reading made before an update cut
// short was finished names the wrong build's files.
TEST(EveryCommand, AnIndexReadBeforeTheLockIsTakenOnlyWhileUnchanged) {
  Builds b;
  b.install(b.m1);
  auto before = std::make_shared<IndexReading>(read_install_index_now(b.dir));
  RunOptions cut;
  cut.hooks.swap = cut_at<SwapStep>(3);
  ASSERT_FALSE(run_install(b.dir, b.m2, b.server, cut).result);
  // Build 1's index knows nothing of build 2's files, which build 3 does
  // not list either.
  RunOptions opts;
  opts.hooks.index_read_before = before;
  InstallRun run = run_install(b.dir, b.m3, b.server, opts);
  ASSERT_TRUE(run.result) << run.result.error().report();
  expect_exactly(b, b.v3, "b3");

  // Unchanged, it serves as well as a fresh read.
  opts.hooks.index_read_before = std::make_shared<IndexReading>(read_install_index_now(b.dir));
  ASSERT_TRUE(run_install(b.dir, b.m3, b.server, opts).result);
  expect_exactly(b, b.v3, "b3");
}

// A verify that finds every file as the index records it writes nothing;
// one that finds a file rewritten with the same bytes records its new time.
TEST(EveryCommand, AVerifyWritesTheIndexOnlyWhenItLearnsSomething) {
  Builds b;
  b.install(b.m1);
  auto stamp = [&] { return platform::file_metadata(index_path(b.dir))->mtime; };
  const auto before = stamp();
  ASSERT_TRUE(run_install(b.dir, b.m1, b.server, RunOptions{.verify = true}).result);
  EXPECT_EQ(stamp(), before);

  auto exe = join_manifest_path(b.dir, "Thornvale.exe");
  fs::remove(exe);
  testing::write_file(exe, "game 1");  // the same bytes, a new file
  ASSERT_TRUE(run_install(b.dir, b.m1, b.server, RunOptions{.verify = true}).result);
  EXPECT_NE(stamp(), before);
  expect_exactly(b, b.v1, "b1");
}

}  // namespace
}  // namespace tv
