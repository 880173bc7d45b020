/*
 * Each test builds a real game directory under a temporary folder, records an install index with
 * save_install_index, runs remove_installation or prune_empty_dirs, and then compares
 * snapshot_tree with an expected map. In those maps "<dir>" marks a folder and "-> " a link with
 * its target, so a missing key means the entry is gone. Link tests need symbolic links, so they
 * are left out on Windows.
 */
#include "install/uninstall.h"

#include <gtest/gtest.h>

#include "install/engine/engine.h"
#include "install/index.h"
#include "install/journal.h"
#include "testing/test_builds.h"
#include "testing/test_support.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using engine_testing::installed_index;
using testing::read_file;
using testing::snapshot_tree;
using testing::TempDir;
using testing::write_file;

// Only the files that the index lists go. The saves, Content/user.ini and the folders holding them
// stay, and no other entry is left under the game directory.
TEST(RemoveInstallation, KeepsEveryFileTheManifestDoesNotList) {
  TempDir dir;
  const fs::path g = dir / "game";
  for (const char* p : {"Thornvale.exe", "Content/Paks/a.pak", "Content/Movies/m.mp4", "Binaries/x.dll"})
    write_file(g / p, "game");
  write_file(g / "Saved/slot1.sav", "save");
  write_file(g / "Content/user.ini", "mine");
  fs::create_directories(g / "Content/EmptyAlready");
  write_file(chunks_dir(g) / "c", "chunk");
  write_file(staging_dir(g) / "s", "staged");
  write_file(previous_dir(g) / "p", "previous");
  write_file(journal_path(g), "{}");
  // "not/there.bin" is listed but never written. remove_entry takes a missing file as no failure,
  // so the uninstall still succeeds.
  ASSERT_TRUE(save_install_index(g, installed_index("b1", {"Thornvale.exe", "Content/Paks/a.pak", "Content/Movies/m.mp4",
                                                     "Binaries/x.dll", "not/there.bin"})));
  ASSERT_TRUE(remove_installation(g));
  // Content stays only because user.ini is still in it. Content/EmptyAlready was never part of the
  // build, yet it goes, because prune_empty_dirs removes any folder under the game directory that
  // is empty.
  EXPECT_EQ(snapshot_tree(g), (std::map<std::string, std::string>{
                             {"Content", "<dir>"},
                             {"Content/user.ini", "mine"},
                             {"Saved", "<dir>"},
                             {"Saved/slot1.sav", "save"},
                         }));
}

// Once c.bin is deleted, b, a and the launcher folder leave the game folder empty, so pruning
// bottom up removes the game folder itself.
TEST(RemoveInstallation, GameDirectoryHoldingOnlyTheBuildGoesAway) {
  TempDir dir;
  const fs::path g = dir / "game";
  write_file(g / "a/b/c.bin", "x");
  ASSERT_TRUE(save_install_index(g, installed_index("b1", {"a/b/c.bin"})));
  ASSERT_TRUE(remove_installation(g));
  EXPECT_FALSE(fs::exists(g));
  // Pruning starts at the game folder, so its parent is never touched.
  EXPECT_TRUE(fs::exists(dir.path()));
}

TEST(RemoveInstallation, WithoutManifestDeletesNoGameFile) {
  TempDir dir;
  const fs::path g = dir / "game";
  write_file(g / "a.bin", "x");
  fs::create_directories(g / "empty/inner");
  write_file(chunks_dir(g) / "c", "chunk");
  InstallIndex no_manifest;
  no_manifest.build = "b1";
  no_manifest.files["a.bin"] = IndexedFile{1, 0, ""};
  ASSERT_TRUE(save_install_index(g, no_manifest));
  ASSERT_TRUE(remove_installation(g));
  EXPECT_EQ(snapshot_tree(g), (std::map<std::string, std::string>{{"a.bin", "x"}}));

  // A directory that was never made has no launcher folder, so the call succeeds early and creates
  // nothing.
  ASSERT_TRUE(remove_installation(dir / "never-made"));
  EXPECT_FALSE(fs::exists(dir / "never-made"));
}

#ifndef _WIN32  // links: std::filesystem cannot make them under mingw
TEST(RemoveInstallation, NeverFollowsALinkOutOfTheGame) {
  TempDir dir;
  const fs::path g = dir / "game", outside = dir / "outside";
  write_file(outside / "a.pak", "outside a");
  write_file(outside / "target.bin", "outside target");
  write_file(outside / "launcher/keep", "outside launcher");
  fs::create_directories(outside / "empty");
  write_file(dir / "escape.txt", "outside escape");
  fs::create_directories(g);
  // The manifest path Content/a.pak passes through this folder link. link_on_the_way drops it, so
  // outside/a.pak is kept.
  fs::create_directory_symlink(outside, g / "Content");          // a folder link
  // A listed file that is itself a link: remove_entry removes the link and leaves target.bin in
  // place.
  fs::create_symlink(outside / "target.bin", g / "linked.bin");  // a listed file that is a link
  fs::create_directory_symlink(outside / "empty", g / "EmptyLink");
  // "../escape.txt" points above the game directory, and the check below shows it untouched.
  ASSERT_TRUE(save_install_index(g, installed_index("b1", {"Content/a.pak", "linked.bin", "../escape.txt"})));
  ASSERT_TRUE(remove_installation(g));

  EXPECT_EQ(snapshot_tree(outside), (std::map<std::string, std::string>{
                                   {"a.pak", "outside a"},
                                   {"empty", "<dir>"},
                                   {"launcher", "<dir>"},
                                   {"launcher/keep", "outside launcher"},
                                   {"target.bin", "outside target"},
                               }));
  EXPECT_EQ(read_file(dir / "escape.txt"), "outside escape");
  // Both folder links stay. prune_empty_dirs goes by link metadata, so it neither follows a link
  // nor removes one, not even one that points to an empty folder.
  EXPECT_EQ(snapshot_tree(g), (std::map<std::string, std::string>{
                             {"Content", "-> " + outside.string()},
                             {"EmptyLink", "-> " + (outside / "empty").string()},
                         }));

  // A launcher folder that is a link loses the link only.
  TempDir dir2;
  const fs::path g2 = dir2 / "game";
  write_file(dir2 / "data/install.json", "{}");
  fs::create_directories(g2);
  // When the launcher folder is a link, remove_installation removes that link only and returns
  // without taking the lock.
  fs::create_directory_symlink(dir2 / "data", launcher_dir(g2));
  ASSERT_TRUE(remove_installation(g2));
  EXPECT_EQ(read_file(dir2 / "data/install.json"), "{}");
  EXPECT_FALSE(fs::exists(fs::symlink_status(launcher_dir(g2))));
}

// a/b/c is removed as c, then b, then a. x stays because it holds a file and a link.
TEST(PruneEmptyDirs, RemovesFoldersBottomUpAndNothingElse) {
  TempDir dir;
  const fs::path d = dir / "d";
  fs::create_directories(d / "a/b/c");
  fs::create_directories(d / "x/y");
  write_file(d / "x/keep.txt", "k");
  fs::create_directories(dir / "outside/empty");
  fs::create_directory_symlink(dir / "outside/empty", d / "x/link");
  prune_empty_dirs(d);
  EXPECT_EQ(snapshot_tree(d), (std::map<std::string, std::string>{
                             {"x", "<dir>"},
                             {"x/keep.txt", "k"},
                             {"x/link", "-> " + (dir / "outside/empty").string()},
                         }));
  EXPECT_TRUE(fs::exists(dir / "outside/empty"));

  // With x emptied, y, x and then d itself are removed in one pass.
  fs::remove(d / "x/keep.txt");
  fs::remove(d / "x/link");
  prune_empty_dirs(d);
  EXPECT_FALSE(fs::exists(d));

  write_file(dir / "file", "f");
  // A file where a folder was expected is not a directory by link_metadata, so it stays.
  prune_empty_dirs(dir / "file");
  EXPECT_TRUE(fs::exists(dir / "file"));
  // A missing path fails both lookups and returns quietly.
  prune_empty_dirs(dir / "missing");
}
#endif

}  // namespace
}  // namespace tv
