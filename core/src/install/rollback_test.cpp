/*
 * Tests restore_previous_build on real temporary folders: undoing one swap, a missing or empty
 * previous folder, a file in the way and symbolic links. They also test the order and errors of
 * list_files_under. Most cases compare snapshot_tree of the whole game directory, so a journal,
 * index or folder left behind fails them. The expected maps show the launcher's lock file staying
 * after a roll back.
 */
#include "install/rollback.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "install/index.h"
#include "install/journal.h"
#include "testing/test_builds.h"
#include "testing/test_support.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::snapshot_tree;
using testing::TempDir;
using testing::write_file;

using engine_testing::installed_index;

TEST(RestorePreviousBuild, UndoesTheLastSwap) {
  TempDir dir;
  const fs::path g = dir / "game";
  write_file(g / "a.txt", "a1");
  write_file(g / "gone/g.txt", "g1");
  write_file(g / "same.txt", "same");
  write_file(g / "saves/s.sav", "save");
  write_file(chunks_dir(g) / "c1", "chunk");
  ASSERT_TRUE(save_install_index(g, installed_index("b1", {"a.txt", "gone/g.txt", "same.txt"})));
  write_file(staging_dir(g) / "a.txt", "a2");
  write_file(staging_dir(g) / "added/n.txt", "n2");
  // The b2 swap replaces a.txt, adds added/n.txt and removes gone/g.txt, while same.txt is left
  // alone.
  Journal j{"b2", {"a.txt", "added/n.txt"}, {"gone/g.txt"}, installed_index("b2", {"a.txt", "added/n.txt", "same.txt"})};
  ASSERT_TRUE(save_journal(g, j));
  ASSERT_TRUE(commit_swap(g, j));
  ASSERT_EQ(read_file(g / "a.txt"), "a2");

  auto r = restore_previous_build(g);
  ASSERT_TRUE(r) << r.error().report();
  // a.txt and gone/g.txt come back from the previous folder, and added/n.txt, which only b2 had,
  // stays in place. The save and the chunk are untouched.
  EXPECT_EQ(snapshot_tree(g), (std::map<std::string, std::string>{
                             {".thornvale", "<dir>"},
                             {".thornvale/chunks", "<dir>"},
                             {".thornvale/chunks/c1", "chunk"},
                             {".thornvale/lock", ""},
                             {"a.txt", "a1"},
                             {"added", "<dir>"},
                             {"added/n.txt", "n2"},
                             {"gone", "<dir>"},
                             {"gone/g.txt", "g1"},
                             {"same.txt", "same"},
                             {"saves", "<dir>"},
                             {"saves/s.sav", "save"},
                         }));
  // The index left is a default one, not the b1 index saved before the swap.
  EXPECT_EQ(load_install_index(g), InstallIndex{});

  // The first roll back removed the previous folder, so this one fails with a chain of exactly one
  // message.
  auto again = restore_previous_build(g);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(), std::vector<std::string>{"there is no earlier build to go back to"});
}

TEST(RestorePreviousBuild, WithoutPreviousFolderChangesNothing) {
  TempDir dir;
  const fs::path g = dir.path();
  write_file(g / "a.txt", "a");
  ASSERT_TRUE(save_install_index(g, installed_index("b1", {"a.txt"})));
  auto before = snapshot_tree(g);
  // The check for an earlier build comes before the lock is taken, so the snapshot equality below
  // also proves that no lock file was made.
  auto r = restore_previous_build(g);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{"there is no earlier build to go back to"});
  EXPECT_EQ(snapshot_tree(g), before);
  // A game directory that does not exist fails the same early check.
  EXPECT_FALSE(restore_previous_build(dir / "missing"));
}

TEST(RestorePreviousBuild, EmptyPreviousFolderOnlyForgetsTheIndex) {
  TempDir dir;
  const fs::path g = dir.path();
  write_file(g / "a.txt", "a");
  fs::create_directories(previous_dir(g));
  ASSERT_TRUE(save_install_index(g, installed_index("b1", {"a.txt"})));
  // No files are listed and no previous index was made, so the journal holds no index and the
  // install index is deleted.
  ASSERT_TRUE(restore_previous_build(g));
  EXPECT_EQ(snapshot_tree(g),
            (std::map<std::string, std::string>{{".thornvale", "<dir>"}, {".thornvale/lock", ""}, {"a.txt", "a"}}));
}

// A file that no build accounts for, where a folder of the earlier build
// must go back: nothing moves, and once it is gone the roll back goes ahead.
// The newer build's own file there is deleted.
TEST(RestorePreviousBuild, AFileInTheWayStopsItBeforeAnythingMoves) {
  // With "f" missing from the b2 index, the file belongs to the player and stops the plan. With
  // "f" listed, it is the newer build's and is dropped first.
  for (bool players : {true, false}) {
    SCOPED_TRACE(players ? "the player's file" : "the newer build's file");
    TempDir dir;
    const fs::path g = dir.path();
    // A file stands at "f", where the previous folder holds the folder f/x, so the walk over the
    // prefixes of "f/x" meets a non-folder at "f".
    write_file(g / "f", "a file where a folder should be");
    write_file(g / "a.txt", "a2");
    write_file(previous_dir(g) / "f/x", "x1");
    write_file(previous_dir(g) / "a.txt", "a1");
    ASSERT_TRUE(save_install_index(g, installed_index("b2", players ? std::vector<std::string>{"a.txt"}
                                                                     : std::vector<std::string>{"a.txt", "f"})));
    auto r = restore_previous_build(g);
    if (players) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "the file " + (g / "f").string() +
                                         " is in the way of a file of the earlier build; move it elsewhere and try again");
      EXPECT_EQ(read_file(previous_dir(g) / "f/x"), "x1");
      EXPECT_EQ(read_file(g / "a.txt"), "a2");
      EXPECT_EQ(load_install_index(g).build, "b2");
      // The failure comes from the plan, before the journal is written, so nothing needs
      // finishing.
      EXPECT_FALSE(fs::exists(rollback_journal_path(g)));
      fs::remove(g / "f");
      r = restore_previous_build(g);
    }
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(read_file(g / "f/x"), "x1");
    EXPECT_EQ(read_file(g / "a.txt"), "a1");
    EXPECT_FALSE(fs::exists(previous_dir(g)));
    // No previous index existed beside the folder, so the install index is deleted rather than
    // replaced.
    EXPECT_FALSE(fs::exists(index_path(g)));
    EXPECT_FALSE(fs::exists(rollback_journal_path(g)));
  }
}

#ifndef _WIN32  // links: std::filesystem cannot make them under mingw
TEST(RestorePreviousBuild, NeverMovesThroughALinkOutOfTheGame) {
  TempDir dir;
  const fs::path g = dir / "game", outside = dir / "outside";
  write_file(outside / "x", "outside");
  fs::create_directories(g);
  // "linked" is a folder of the game that is a symbolic link to a folder outside it.
  fs::create_directory_symlink(outside, g / "linked");
  write_file(previous_dir(g) / "linked/x", "earlier");
  auto r = restore_previous_build(g);
  ASSERT_FALSE(r);
  // The file listed from the previous folder is "linked/x", and checking its folders in the game
  // directory finds the link before any move.
  EXPECT_EQ(r.error().message(), "refusing to follow the symbolic link " + (g / "linked").string());
  EXPECT_EQ(read_file(outside / "x"), "outside");
  EXPECT_EQ(read_file(previous_dir(g) / "linked/x"), "earlier");

  // A previous folder that is itself a link is not emptied.
  TempDir dir2;
  const fs::path g2 = dir2 / "game";
  write_file(dir2 / "elsewhere/y", "y");
  fs::create_directories(launcher_dir(g2));
  // file_metadata follows this link, so the folder seems present, and the check of previous/"x"
  // then refuses the link itself.
  fs::create_directory_symlink(dir2 / "elsewhere", previous_dir(g2));
  EXPECT_FALSE(restore_previous_build(g2));
  EXPECT_EQ(read_file(dir2 / "elsewhere/y"), "y");
  EXPECT_FALSE(fs::exists(g2 / "y"));
}

TEST(ListFilesUnder, DepthFirstRelativeToRootWithoutEnteringLinks) {
  TempDir dir;
  const fs::path r = dir / "root";
  write_file(r / "top.txt", "");
  write_file(r / "sub/one.txt", "");
  write_file(r / "sub/deeper/two.txt", "");
  fs::create_directories(r / "empty");
  write_file(dir / "outside/secret.txt", "");
  fs::create_directory_symlink(dir / "outside", r / "sub/dirlink");
  // A dangling link is not a folder, so it is listed as an entry.
  fs::create_symlink(dir / "nothing-here", r / "dangling");

  // The seeded entry shows that results are appended and existing ones kept.
  std::vector<fs::path> all{"kept"};
  ASSERT_TRUE(list_files_under(r, r, all));
  ASSERT_EQ(all.front(), fs::path("kept"));
  std::vector<fs::path> sorted(all.begin() + 1, all.end());
  std::sort(sorted.begin(), sorted.end());
  // Sorted because the system's listing order is not fixed. The empty folder adds nothing, and
  // dirlink is listed while the files it points at are not.
  EXPECT_EQ(sorted, (std::vector<fs::path>{"dangling", "sub/deeper/two.txt", "sub/dirlink", "sub/one.txt", "top.txt"}));

  // A subfolder's files stand together where the subfolder was met.
  auto sub_begin = std::find_if(all.begin(), all.end(), [](const fs::path& p) { return *p.begin() == "sub"; });
  ASSERT_NE(sub_begin, all.end());
  // The three entries under "sub" are one.txt, deeper/two.txt and dirlink.
  EXPECT_TRUE(std::all_of(sub_begin, sub_begin + 3, [](const fs::path& p) { return *p.begin() == "sub"; }));

  std::vector<fs::path> below;
  // Paths are relative to the root passed in, not to the folder listed.
  ASSERT_TRUE(list_files_under(r / "sub/deeper", r, below));
  EXPECT_EQ(below, std::vector<fs::path>{"sub/deeper/two.txt"});

  std::vector<fs::path> none;
  // A folder that does not exist gives a one-message error and appends nothing.
  auto missing = list_files_under(r / "missing", r, none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain().size(), 1u);
  EXPECT_TRUE(none.empty());
}
#endif

}  // namespace
}  // namespace tv
