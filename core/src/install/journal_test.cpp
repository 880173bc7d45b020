/*
 * Exercises the swap journal against real temporary folders. SwapFixture lays out a game directory
 * with one build installed and the next staged, a test runs commit_swap or resume_swap on it, and
 * snapshot_tree compares the whole resulting tree with SwapFixture::expected(). The SwapHook
 * overload lets tests record each step or fail the k-th one, which models a crash at every point
 * of a swap before resume_swap finishes it. Other tests cover journals that cannot be read or that
 * name unsafe paths, which must leave every file as it was, the JSON form of a journal, and moves
 * between volumes.
 */
#include "install/journal.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "install/engine/engine.h"
#include "platform/files.h"
#include "platform/system.h"
#include "testing/test_support.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::snapshot_tree;
using testing::TempDir;
using testing::write_file;

// Every journal and every expected tree use this same one-file index, so the saved install.json is
// checked by comparing its compact JSON text; the field values only need to agree between both
// sides.
InstallIndex index_for(std::string build) {
  InstallIndex index;
  index.build = build;
  index.files["a.txt"] = IndexedFile{5, 123, std::string(64, 'a')};
  return index;
}

// The game folder's lock file, which resume_swap creates to take the lock:
// no part of the swap's outcome.
std::map<std::string, std::string> without_lock(std::map<std::string, std::string> tree) {
  // erase on a missing key does nothing, so the same filter also serves tests that call
  // commit_swap directly without resume_swap's lock.
  tree.erase(".thornvale/lock");
  return tree;
}

// A game directory with build 1 installed and build 2 staged.
struct SwapFixture {
  TempDir dir;
  fs::path g = dir.path() / "game";
  Journal journal;

  SwapFixture() {
    // a.txt and dir/b.txt are live and staged, so each is set aside and then replaced;
    // new/deep/c.txt has no live folder, so its parents are created; saves/ is outside the journal
    // and must survive untouched.
    write_file(g / "a.txt", "old a");
    write_file(g / "dir/b.txt", "old b");
    write_file(g / "gone.txt", "old gone");
    write_file(g / "saves/slot1.sav", "save");
    // set_aside deletes whatever already stands at the aside path before moving, so expected()
    // holds "old a" here, not this text.
    write_file(previous_dir(g) / "a.txt", "from an older swap");
    write_file(staging_dir(g) / "a.txt", "new a");
    write_file(staging_dir(g) / "dir/b.txt", "new b");
    write_file(staging_dir(g) / "new/deep/c.txt", "new c");
    journal.build = "b2";
    // never-staged.txt has neither a staged nor a live copy, so swap_one treats it as already
    // placed and it appears nowhere afterwards; gone.txt is only removed.
    journal.replace = {"a.txt", "dir/b.txt", "new/deep/c.txt", "never-staged.txt"};
    journal.remove = {"gone.txt"};
    journal.index = index_for("b2");
    // Saved so that resume_swap finds the journal on disk; commit_swap itself works from the
    // struct it is given.
    EXPECT_TRUE(save_journal(g, journal));
  }

  // No staging folder and no journal file: a finished swap deletes both.
  static std::map<std::string, std::string> expected() {
    return {
        {".thornvale", "<dir>"},
        {".thornvale/install.json", json::write_compact(to_json(index_for("b2")))},
        {".thornvale/previous", "<dir>"},
        {".thornvale/previous/a.txt", "old a"},
        {".thornvale/previous/dir", "<dir>"},
        {".thornvale/previous/dir/b.txt", "old b"},
        {".thornvale/previous/gone.txt", "old gone"},
        {"a.txt", "new a"},
        {"dir", "<dir>"},
        {"dir/b.txt", "new b"},
        {"new", "<dir>"},
        {"new/deep", "<dir>"},
        {"new/deep/c.txt", "new c"},
        {"saves", "<dir>"},
        {"saves/slot1.sav", "save"},
    };
  }
};

TEST(CommitSwap, MovesFilesSavesIndexAndCleansUp) {
  SwapFixture f;
  auto r = commit_swap(f.g, f.journal);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(without_lock(snapshot_tree(f.g)), SwapFixture::expected());
}

TEST(CommitSwap, StepsComeInJournalOrder) {
  SwapFixture f;
  std::vector<std::pair<SwapStep, std::string>> steps;
  auto r = commit_swap(f.g, f.journal, [&](SwapStep s, const fs::path& p) -> Result<void> {
    // Move steps report the live path, so relative to the game folder they read as manifest paths.
    steps.emplace_back(s, fs::relative(p, f.g).generic_string());
    return {};
  });
  ASSERT_TRUE(r) << r.error().report();
  // Replace paths come first in journal order, each set aside before its new copy moves in; c.txt
  // has nothing live to set aside and never-staged.txt yields no step at all.
  const std::vector<std::pair<SwapStep, std::string>> want = {
      {SwapStep::MoveAside, "a.txt"},
      {SwapStep::MoveIntoPlace, "a.txt"},
      {SwapStep::MoveAside, "dir/b.txt"},
      {SwapStep::MoveIntoPlace, "dir/b.txt"},
      {SwapStep::MoveIntoPlace, "new/deep/c.txt"},
      {SwapStep::MoveAside, "gone.txt"},
      {SwapStep::SaveIndex, ".thornvale/install.json"},
      {SwapStep::DeleteJournal, ".thornvale/swap-journal.json"},
  };
  EXPECT_EQ(steps, want);
}

// Cutting the swap short before each of its steps and resuming must always
// end in the same state as an uninterrupted swap.
TEST(ResumeSwap, FinishesASwapCutShortAtEveryStep) {
  std::size_t total = 0;
  {
    SwapFixture f;
    ASSERT_TRUE(commit_swap(f.g, f.journal, [&](SwapStep, const fs::path&) -> Result<void> {
      ++total;
      return {};
    }));
  }
  // Pins the count so the loop below cuts at each of the eight steps, from the first move aside (k
  // = 0) to deleting the journal (k = 7).
  ASSERT_EQ(total, 8u);
  for (std::size_t k = 0; k < total; ++k) {
    SCOPED_TRACE(k);
    SwapFixture f;
    std::size_t n = 0;
    auto cut = commit_swap(f.g, f.journal, [&](SwapStep, const fs::path&) -> Result<void> {
      // n counts hook calls across all steps, so only the k-th fails.
      if (n++ == k) return fail("power cut");
      return {};
    });
    ASSERT_FALSE(cut);
    // Move steps wrap the hook's error with context, which leaves the hook's own message as the
    // last link of the chain.
    EXPECT_EQ(cut.error().chain().back(), "power cut");
    // Deleting the journal is the last step, so every cut leaves it for the resume.
    ASSERT_TRUE(fs::exists(journal_path(f.g)));

    // For k = 1 the new a.txt failed to move in after the old one went aside: the resume finds no
    // live a.txt but a staged one and moves it in. For k = 6 every file has moved and only the
    // index and journal steps remain.
    auto r = resume_swap(f.g);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(without_lock(snapshot_tree(f.g)), SwapFixture::expected());

    // Resuming once more changes nothing.
    ASSERT_TRUE(resume_swap(f.g));
    EXPECT_EQ(without_lock(snapshot_tree(f.g)), SwapFixture::expected());
  }
}

TEST(ResumeSwap, CutShortTwiceStillFinishes) {
  SwapFixture f;
  std::size_t n = 0;
  auto cut_at = [&](std::size_t k) {
    // The counter is shared and reset per run; k is captured by value so each hook cuts at its own
    // step.
    n = 0;
    return [&n, k](SwapStep, const fs::path&) -> Result<void> {
      if (n++ == k) return fail("power cut");
      return {};
    };
  };
  // The first run stops at moving the new a.txt in; the second, from the journal read back from
  // disk, moves a.txt in, sets dir/b.txt aside, then stops before moving the new dir/b.txt in.
  ASSERT_FALSE(commit_swap(f.g, f.journal, cut_at(1)));
  auto again = parse_journal(read_file(journal_path(f.g)));
  ASSERT_TRUE(again);
  ASSERT_FALSE(commit_swap(f.g, *again, cut_at(2)));
  ASSERT_TRUE(resume_swap(f.g));
  EXPECT_EQ(without_lock(snapshot_tree(f.g)), SwapFixture::expected());
}

TEST(ResumeSwap, ResumingAFinishedSwapChangesNothing) {
  SwapFixture f;
  // With the fixture's journal on disk, the first resume does the whole swap and the second finds
  // no journal.
  ASSERT_TRUE(resume_swap(f.g));
  auto once = without_lock(snapshot_tree(f.g));
  EXPECT_EQ(once, SwapFixture::expected());
  ASSERT_TRUE(resume_swap(f.g));
  EXPECT_EQ(without_lock(snapshot_tree(f.g)), once);
}

TEST(ResumeSwap, WithoutJournalTouchesNothing) {
  TempDir dir;
  // resume_swap looks for the journal before taking the lock, so a game folder that does not exist
  // is not created.
  EXPECT_TRUE(resume_swap(dir / "missing"));
  EXPECT_FALSE(fs::exists(dir / "missing"));

  write_file(dir / "g/a.txt", "a");
  // A staging folder without a journal is left alone: only a committed swap removes it.
  write_file(staging_dir(dir / "g") / "a.txt", "staged");
  auto before = snapshot_tree(dir / "g");
  EXPECT_TRUE(resume_swap(dir / "g"));
  EXPECT_EQ(snapshot_tree(dir / "g"), before);
}

TEST(ResumeSwap, UnreadableJournalStaysAndIsReportedEachTime) {
  struct Case {
    std::string name;
    std::string text;
    std::string error_part;
  };
  Journal no_index_journal{"b", {}, {}, {}};
  json::Value no_index = to_json(no_index_journal);
  // Drops the last member, which is "index" because fields are written in declaration order.
  no_index.as_object().pop_back();
  // An empty error_part matches any message, since finding an empty string returns 0; those cases
  // check only that reading fails.
  const std::vector<Case> cases = {
      {"no index key", json::write_compact(no_index), "missing field `index`"},
      {"not JSON", "{\"build\":", ""},
      {"text after the value", json::write_compact(to_json(no_index_journal)) + "x", ""},
      {"empty", "", ""},
      {"bad index inside", R"({"build":"b","replace":[],"remove":[],"index":{"build":"b"}})", "files"},
      {"replace not strings", R"({"build":"b","replace":[1],"remove":[],"index":{"files":{}}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path g = dir.path();
    write_file(g / "a.txt", "a");
    write_file(journal_path(g), c.text);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = resume_swap(g);
      ASSERT_FALSE(r);
      // finish_pending_swap passes the reader's error up without adding context.
      EXPECT_EQ(r.error().chain().size(), 1u) << r.error().report();  // no context added
      EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
      // The journal is neither deleted nor rewritten, so each later resume fails the same way.
      EXPECT_EQ(read_file(journal_path(g)), c.text);
    }
    EXPECT_EQ(read_file(g / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(index_path(g)));
  }

  TempDir dir;
  // The journal path exists as a folder, so the resume goes on to read it, and that read fails.
  fs::create_directories(journal_path(dir.path()) / "x");  // cannot be read as a file
  auto r = resume_swap(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().size(), 1u);
  EXPECT_TRUE(fs::exists(journal_path(dir.path()) / "x"));
}

// A journal planted in the game folder: every install resumes it first, so
// its paths must not reach outside the game folder. The install refuses it
// as unreadable, and nothing anywhere moves.
TEST(ResumeSwap, PlantedJournalWithAnUnsafePathMovesNothing) {
  struct Case {
    std::string journal;
    std::string bad_path;
  };
  const Case cases[] = {
      // Would move ".thornvale/outside.txt" over the file beside the game folder.
      {R"({"build":"x","replace":["../outside.txt"],"remove":[],"index":{"files":{}}})", "../outside.txt"},
      // Would move the file beside the game folder into ".thornvale", where
      // uninstall deletes it.
      {R"({"build":"x","replace":["a.txt"],"remove":["../outside.txt"],"index":{"files":{}}})", "../outside.txt"},
      {R"(["x",["dir/../../outside.txt"],[],{"files":{}}])", "dir/../../outside.txt"},
      {R"({"build":"x","replace":[],"remove":["/etc/hostname"],"index":{"files":{}}})", "/etc/hostname"},
      // Would move the planted file over the launcher's own install index.
      {R"({"build":"x","replace":[".thornvale/install.json"],"remove":[],"index":{"files":{}}})",
       ".thornvale/install.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal);
    TempDir dir;
    const fs::path g = dir.path() / "game";
    // The snapshot covers the folder above the game folder, so a move into or out of the game
    // folder, or onto outside.txt beside it, would show.
    write_file(dir.path() / "outside.txt", "the player's own file");
    write_file(g / "a.txt", "live a");
    write_file(staging_dir(g) / "a.txt", "staged a");
    write_file(launcher_dir(g) / "outside.txt", "planted");
    write_file(index_path(g), R"({"build":"b0","files":{}})");
    write_file(staging_dir(g) / ".thornvale" / "install.json", "planted");
    write_file(journal_path(g), c.journal);
    const auto before = snapshot_tree(dir.path());

    Manifest empty{.format = "thornvale-manifest", .v = 1, .build = "b"};
    // With an empty manifest and a fetcher that fails every call, the expected error can only come
    // from checking the planted journal's paths.
    auto r = install_build(g, empty, false, nullptr, {}, [](const std::string&, std::uint64_t) -> Result<std::string> {
      return fail("nothing is fetched");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().back(), "unsafe path in swap journal: " + c.bad_path);
    auto after = snapshot_tree(dir.path());
    EXPECT_EQ(after.erase("game/.thornvale/lock"), 1u);  // the install's lock, which it took first
    EXPECT_EQ(after, before);
  }
}

TEST(CommitSwap, EmptyListsOnlySaveIndexAndClean) {
  TempDir dir;
  const fs::path g = dir.path();
  write_file(g / "a.txt", "a");
  write_file(staging_dir(g) / "leftover", "x");
  write_file(previous_dir(g) / "p", "p");
  // Empty lists: the resume saves the index, deletes the journal and removes staging with its
  // leftover, while the previous folder keeps its file; the lock stays in this unfiltered
  // snapshot.
  Journal j{"b3", {}, {}, index_for("b3")};
  ASSERT_TRUE(save_journal(g, j));
  ASSERT_TRUE(resume_swap(g));
  EXPECT_EQ(snapshot_tree(g), (std::map<std::string, std::string>{
                             {".thornvale", "<dir>"},
                             {".thornvale/install.json", json::write_compact(to_json(index_for("b3")))},
                             {".thornvale/lock", ""},
                             {".thornvale/previous", "<dir>"},
                             {".thornvale/previous/p", "p"},
                             {"a.txt", "a"},
                         }));
}

TEST(CommitSwap, MoveFailuresNameTheLivePath) {
  {
    // A non-empty folder in the previous folder cannot be replaced by a file.
    TempDir dir;
    const fs::path g = dir.path();
    write_file(g / "x", "live");
    write_file(staging_dir(g) / "x", "staged");
    // set_aside ignores the failed deletion of this non-empty folder, so the move itself fails and
    // gets "move aside" context on the platform error, making two links.
    write_file(previous_dir(g) / "x/keep", "k");
    Journal j{"b", {"x"}, {}, index_for("b")};
    ASSERT_TRUE(save_journal(g, j));
    auto r = commit_swap(g, j);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "move aside " + (g / "x").string());
    EXPECT_EQ(r.error().chain().size(), 2u);
    // Nothing was placed, the journal stays and no index is written, so a later resume starts from
    // the same record.
    EXPECT_EQ(read_file(g / "x"), "live");
    EXPECT_TRUE(fs::exists(journal_path(g)));
    EXPECT_FALSE(fs::exists(index_path(g)));
  }
  {
    TempDir dir;
    const fs::path g = dir.path();
    write_file(staging_dir(g) / "x", "staged");
    // No live x and no saved journal: commit_swap needs only the struct, and with nothing to set
    // aside the first hook call is the move in.
    Journal j{"b", {"x"}, {}, index_for("b")};
    auto r = commit_swap(g, j, [](SwapStep s, const fs::path&) -> Result<void> {
      if (s == SwapStep::MoveIntoPlace) return fail("disk on fire");
      return {};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"move into place " + (g / "x").string(), "disk on fire"}));
  }
  {
    // A live parent that is a file: the folder cannot be made.
    TempDir dir;
    const fs::path g = dir.path();
    // f is a live file where f/x needs a folder and is not a removal, so clear_folders_of refuses
    // with one message before anything moves.
    write_file(g / "f", "file");
    write_file(staging_dir(g) / "f/x", "staged");
    Journal j{"b", {"f/x"}, {}, index_for("b")};
    auto r = commit_swap(g, j);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().size(), 1u) << r.error().report();
    EXPECT_EQ(read_file(staging_dir(g) / "f/x"), "staged");
  }
}

TEST(CommitSwap, RemovedPathWithoutLiveFileAndReplacedPathWithoutAnyFile) {
  TempDir dir;
  const fs::path g = dir.path();
  // nowhere/x has no staged copy, so it counts as already placed; gone-already has no live file,
  // so nothing is set aside and no previous folder appears.
  Journal j{"b", {"nowhere/x"}, {"gone-already"}, index_for("b")};
  ASSERT_TRUE(save_journal(g, j));
  ASSERT_TRUE(commit_swap(g, j));
  EXPECT_EQ(snapshot_tree(g), (std::map<std::string, std::string>{
                             {".thornvale", "<dir>"},
                             {".thornvale/install.json", json::write_compact(to_json(index_for("b")))},
                         }));
}

TEST(JournalJson, WrittenInFieldOrderAndReadBack) {
  Journal j{"b2", {"a", "d/e"}, {"old"}, index_for("b2")};
  const std::string text = json::write_compact(to_json(j));
  // Keys come out in declaration order, with the index written as its own compact form.
  EXPECT_EQ(text, R"({"build":"b2","replace":["a","d/e"],"remove":["old"],"index":)" +
                      json::write_compact(to_json(j.index)) + "}");
  auto back = parse_journal(text);
  ASSERT_TRUE(back) << back.error().report();
  EXPECT_EQ(*back, j);

  TempDir dir;
  ASSERT_TRUE(save_journal(dir.path(), j));
  EXPECT_EQ(read_file(journal_path(dir.path())), text);

  // Array form gives the four fields by position.
  auto arr = parse_journal(R"(["b",["x"],[],{"files":{}}])");
  ASSERT_TRUE(arr) << arr.error().report();
  // The parsed {"files":{}} compares equal to a default-constructed index.
  EXPECT_EQ(*arr, (Journal{"b", {"x"}, {}, {}}));
  // Key order does not matter and an unknown key is ignored, while a missing key or a
  // three-element array fails.
  auto keys = parse_journal(R"({"index":{"files":{}},"remove":[],"extra":1,"replace":[],"build":"b"})");
  ASSERT_TRUE(keys) << keys.error().report();
  EXPECT_FALSE(parse_journal(R"({"build":"b","replace":[],"index":{"files":{}}})"));
  EXPECT_FALSE(parse_journal(R"(["b",[],[]])"));
}

// A writable folder on another volume than `beside`, for a folder that a
// player moved to a second drive; none when the machine has no such volume.
std::optional<fs::path> folder_on_another_volume(const fs::path& beside) {
  std::error_code ec;
  for (const char* candidate : {"/dev/shm", "/run", "/var/tmp"}) {
    // The process id keeps test processes running at once in separate folders.
    fs::path p = fs::path(candidate) / ("tv-volume-test-" + std::to_string(platform::current_process_id()));
    fs::create_directories(p, ec);
    if (ec) continue;
    auto here = platform::volume_id(beside), there = platform::volume_id(p);
    // A failed volume_id on either side counts as no match; a folder on the same volume is removed
    // and the next candidate tried.
    if (here && there && *here != *there) return p;
    fs::remove_all(p, ec);
  }
  return std::nullopt;
}

// A journal left by a swap that stopped at a folder linked to another volume
// (the executable already swapped, the content not) is finished by copying
// where a rename cannot go, also when an earlier try of that stopped between
// its copy and the removal of the staged file.
TEST(ResumeSwap, FinishesMovesAcrossVolumes) {
  for (bool copied_before : {false, true}) {
    SCOPED_TRACE(copied_before ? "staged file already copied into place" : "content not moved yet");
    TempDir dir;
    const fs::path g = dir.path() / "game";
    auto other = folder_on_another_volume(dir.path());
    if (!other) GTEST_SKIP() << "no second volume here";
    // The live data folder is a link to the other volume, so moves under data/ between staging and
    // the game folder cross volumes.
    write_file(*other / "data" / "a.pak", copied_before ? "new a" : "old a");
    write_file(*other / "data" / "gone.dat", "old gone");
    fs::create_directories(g);
    std::error_code ec;
    fs::create_directory_symlink(*other / "data", g / "data", ec);
    if (ec) {
      fs::remove_all(*other, ec);
      GTEST_SKIP() << "no folder links here";
    }
    // The executable is already swapped: no staged copy and its old one aside, so the resume
    // leaves it.
    write_file(g / "Thornvale.exe", "new exe");
    write_file(previous_dir(g) / "Thornvale.exe", "old exe");
    write_file(staging_dir(g) / "data" / "a.pak", "new a");
    // copied_before models a cut between the copy and deleting the staged file: new bytes live and
    // staged, old bytes already aside. swap_one then sees live and aside present with equal
    // content and only deletes the staged copy; otherwise the old a.pak goes aside and the new one
    // moves in.
    if (copied_before) write_file(previous_dir(g) / "data" / "a.pak", "old a");
    const auto staged_time = fs::last_write_time(staging_dir(g) / "data" / "a.pak");
    if (copied_before) fs::last_write_time(g / "data" / "a.pak", staged_time);  // as the copy left it
    Journal j{"b2", {"Thornvale.exe", "data/a.pak"}, {"data/gone.dat"}, index_for("b2")};
    ASSERT_TRUE(save_journal(g, j));

    auto r = resume_swap(g);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(read_file(g / "Thornvale.exe"), "new exe");
    EXPECT_EQ(read_file(g / "data" / "a.pak"), "new a");
    // Either way the live file ends with the staged file's write time.
    EXPECT_EQ(fs::last_write_time(g / "data" / "a.pak"), staged_time);  // the index vouches by it
    EXPECT_FALSE(fs::exists(g / "data" / "gone.dat"));
    EXPECT_EQ(read_file(previous_dir(g) / "data" / "a.pak"), "old a");
    EXPECT_EQ(read_file(previous_dir(g) / "data" / "gone.dat"), "old gone");
    EXPECT_EQ(read_file(previous_dir(g) / "Thornvale.exe"), "old exe");
    EXPECT_FALSE(fs::exists(journal_path(g)));
    EXPECT_FALSE(fs::exists(staging_dir(g)));
    fs::remove_all(*other);
  }
}

}  // namespace
}  // namespace tv
