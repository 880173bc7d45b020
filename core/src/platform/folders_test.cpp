// Folders, names and moves of the platform layer, alike on every system
// (under Wine in the Windows build).
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/files.h"
#include "platform/system.h"
#include "testing/test_support.h"

namespace tv::platform {
namespace {

namespace fs = std::filesystem;
using tv::testing::TempDir;

// Reduces entries to their bare file names, sorted, so a listing compares equal to a fixed vector
// whatever order the folder returns.
std::vector<std::string> names(const std::vector<FolderEntry>& entries) {
  std::vector<std::string> out;
  for (const FolderEntry& e : entries) out.push_back(e.path.filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Folders, CreateListAndRemove) {
  TempDir dir;
  const fs::path deep = dir / "a" / "b" / "c";
  // Three nested folders are made in one call, and a second call on a path that now exists must
  // also succeed.
  ASSERT_TRUE(create_folders(deep));
  EXPECT_TRUE(create_folders(deep)) << "a folder that exists is fine";
  EXPECT_TRUE(fs::is_directory(deep));
  tv::testing::write_file(dir / "a" / "f.txt", "f");
  tv::testing::write_file(deep / "g.txt", "g");

  // The listing goes one level deep only: "c" and "g.txt" inside "b" must not appear, just "b" and
  // "f.txt".
  auto listed = list_folder(dir / "a");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"b", "f.txt"}));
  for (const FolderEntry& e : *listed) {
    EXPECT_EQ(e.path.parent_path(), dir / "a");
    // Only "b" is a folder here, so every other entry must report the File type.
    EXPECT_EQ(e.type, e.path.filename() == "b" ? FileMetadata::Type::Directory : FileMetadata::Type::File);
  }
  EXPECT_EQ(list_folder(deep / "g.txt").has_value(), false) << "a file is no folder";
  EXPECT_FALSE(list_folder(dir / "missing"));
  // Since "f.txt" is a file, no folder can be made beneath it; the call fails rather than
  // replacing the file.
  EXPECT_FALSE(create_folders(dir / "a" / "f.txt" / "x")) << "a file stands in the way";

  // A folder with something in it is no entry to remove on its own.
  EXPECT_FALSE(remove_entry(dir / "a" / "b"));
  ASSERT_TRUE(remove_entry(dir / "a" / "f.txt"));
  EXPECT_FALSE(fs::exists(dir / "a" / "f.txt"));
  // Removing a name that is already gone counts as success.
  EXPECT_TRUE(remove_entry(dir / "a" / "f.txt")) << "nothing there is fine";
  // remove_tree takes "a" with "b", "c" and "g.txt" inside it; calling it again on the vanished
  // tree, or on a plain file, also succeeds.
  ASSERT_TRUE(remove_tree(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(remove_tree(dir / "a"));
  tv::testing::write_file(dir / "lone", "x");
  EXPECT_TRUE(remove_tree(dir / "lone")) << "a file is removed alone";
  EXPECT_FALSE(fs::exists(dir / "lone"));
}

#ifndef _WIN32
// The link inside "tree" points at a folder outside it; removing the tree must delete the link
// itself and leave "outside/keep.txt" with its content.
TEST(Folders, LinksAreRemovedNeverFollowed) {
  TempDir dir;
  tv::testing::write_file(dir / "outside" / "keep.txt", "keep");
  tv::testing::write_file(dir / "tree" / "x.txt", "x");
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "link");
  auto listed = list_folder(dir / "tree");
  ASSERT_TRUE(listed);
  for (const FolderEntry& e : *listed) {
    if (e.path.filename() == "link") {
      // The link is reported as a link, not as the folder it points to.
      EXPECT_EQ(e.type, FileMetadata::Type::Symlink);
    }
  }
  ASSERT_TRUE(remove_tree(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(tv::testing::read_file(dir / "outside" / "keep.txt"), "keep");
}
#endif

TEST(PathKey, NamesOneFileByOneKey) {
  struct Case {
    std::string_view a, b;
    bool same_everywhere;  // also where names keep their case
    bool same_ignoring_case;
  };
  const Case cases[] = {
      {"Content/Paks/Pak0.pak", "Content/Paks/Pak0.pak", true, true},
      {"a/b", "./a//b/", true, true},
      {"a/b", "a/./b", true, true},
      {"Content/Paks/Pak0.pak", "content/paks/pak0.PAK", false, true},
      {"caf\xC3\xA9", "CAF\xC3\x89", false, true},  // é and É
      {"a/b", "a/c", false, false},
      {"ab", "a/b", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    // Which column applies depends on this system: where case is ignored, "Content/Paks/Pak0.pak"
    // and "content/paks/pak0.PAK" must share a key, elsewhere they must differ.
    const bool same = kNamesIgnoreCase ? c.same_ignoring_case : c.same_everywhere;
    EXPECT_EQ(path_key(c.a) == path_key(c.b), same);
  }
  // The key drops the leading "./", the doubled slash and the trailing slash; where case is
  // ignored it is also upper-cased, giving "X/Y".
  EXPECT_EQ(path_key("./x//y/"), kNamesIgnoreCase ? "X/Y" : "x/y");
}

TEST(CheckMovable, AFreeFileAndNoFileAreFine) {
  TempDir dir;
  tv::testing::write_file(dir / "f", "x");
  EXPECT_TRUE(check_movable(dir / "f"));
  // A path that does not exist, even beneath a missing folder, counts as movable.
  EXPECT_TRUE(check_movable(dir / "missing"));
  EXPECT_TRUE(check_movable(dir / "missing" / "deeper"));
  EXPECT_EQ(tv::testing::read_file(dir / "f"), "x") << "nothing moved";
}

TEST(CheckPathLength, NamesAndWholePaths) {
  TempDir dir;
  // One name of 255 bytes passes; a single component of 256 bytes fails with a message naming the
  // whole path.
  EXPECT_TRUE(check_path_length(dir / std::string(255, 'n')));
  EXPECT_TRUE(check_path_length(fs::path("relative") / "x"));
  const fs::path long_name = dir / std::string(256, 'n') / "x";
  auto r = check_path_length(long_name);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("the path " + long_name.string() + " is too long: its name "))
      << r.error().message();

  fs::path whole = dir.path();
  while (whole.native().size() < 33'000) whole /= std::string(200, 'w');
  auto too_long = check_path_length(whole);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().message().starts_with("the path " + whole.string() + " is too long: "))
      << too_long.error().message().substr(0, 100);
}

}  // namespace
}  // namespace tv::platform
