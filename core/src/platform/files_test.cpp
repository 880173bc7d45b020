/*
 * Tests the POSIX side of the platform file layer against a real temporary folder. It covers
 * metadata and its clamp at 1970, link following, synced writes and replacing renames, and which
 * file system types count as durable for syncfs. It also covers whole-file reads, free space, the
 * base-directory lookup, execute bits set by content and umask, and the UTF-8 checks on
 * environment values and paths. Each test builds its files in a TempDir and uses ScopedEnv or
 * ScopedUmask to set process state only for its own scope.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/system.h"
#include "testing/test_support.h"

namespace tv::platform {
namespace {

namespace fs = std::filesystem;
using tv::testing::TempDir;

// Sets the access and modification times together through utimensat, relative to the current
// folder. A failing ASSERT_EQ here returns only from this helper, not from the calling test.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(FileMetadata, ModificationTimeInNanosecondsSince1970) {
  TempDir dir;
  auto file = dir / "f";
  tv::testing::write_file(file, "12345");
  // The expected value combines the two parts as 1'700'000'000 × 10^9 + 123'456'789 =
  // 1'700'000'000'123'456'789 ns, which fits in a signed 64-bit literal before widening to
  // __int128.
  set_mtime(file, 1'700'000'000, 123'456'789);
  auto m = file_metadata(file);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->is_file());
  EXPECT_EQ(m->size, 5u);
  EXPECT_TRUE(m->mtime == static_cast<__int128>(1'700'000'000'123'456'789LL));

  // A time one day before 1970 is expected to read as 0, not as a negative count.
  set_mtime(file, -86'400, 5);  // 1969-12-31
  m = file_metadata(file);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->mtime == 0);
}

TEST(FileMetadata, FollowsLinksUnlessAskedForTheLinkItself) {
  TempDir dir;
  fs::create_directory(dir / "d");
  fs::create_directory_symlink(dir / "d", dir / "link");
  // file_metadata goes through the directory link to the folder, while link_metadata reports the
  // link entry itself.
  ASSERT_TRUE(file_metadata(dir / "link"));
  EXPECT_TRUE(file_metadata(dir / "link")->is_directory());
  EXPECT_TRUE(link_metadata(dir / "link")->is_symlink());

  auto missing = file_metadata(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::Io));
  EXPECT_EQ(missing.error().message(), "look at " + (dir / "missing").string() + ": No such file or directory");
}

TEST(Files, WriteSyncedTruncatesAndRenameOverReplaces) {
  TempDir dir;
  auto a = dir / "a";
  auto b = dir / "b";
  tv::testing::write_file(a, "a much longer old content");
  // Writing a short text over a longer file must leave only the new bytes, so the write has to
  // truncate rather than overwrite in place.
  ASSERT_TRUE(write_file_synced(a, "new"));
  EXPECT_EQ(tv::testing::read_file(a), "new");
  tv::testing::write_file(b, "old b");
  ASSERT_TRUE(rename_over(a, b));
  EXPECT_EQ(tv::testing::read_file(b), "new");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(sync_path(dir.path()));
  EXPECT_TRUE(sync_path(b));
  EXPECT_FALSE(rename_over(dir / "missing", b));
}

// One syncfs holds only on local file systems that commit and flush the disk
// in it; FUSE, network and stacked file systems, and any type not known, get
// each file flushed on its own.
TEST(Files, SyncfsIsDurableOnlyOnKnownLocalFileSystems) {
  const struct {
    const char* name;
    std::uint32_t type;
    bool durable;
  } cases[] = {
      {"ext4 (and ext2, ext3)", 0xEF53, true},
      {"XFS", 0x58465342, true},
      {"btrfs", 0x9123683E, true},
      {"f2fs", 0xF2F52010, true},
      {"tmpfs", 0x01021994, true},
      {"FUSE (ntfs-3g, sshfs, bindfs)", 0x65735546, false},
      {"NFS", 0x6969, false},
      {"CIFS", 0xFF534D42, false},
      {"SMB2", 0xFE534D42, false},
      {"9p", 0x01021997, false},
      {"overlayfs", 0x794C7630, false},
      {"vfat", 0x4D44, false},
      {"exFAT", 0x2011BAB0, false},
      {"unknown", 0, false},
  };
  // The case name is printed on a mismatch. The last case, a type no entry knows, must come out
  // not durable.
  for (const auto& c : cases) EXPECT_EQ(syncfs_is_durable(c.type), c.durable) << c.name;
}

TEST(Files, ReadWholeFile) {
  TempDir dir;
  std::string big(300'000, '\0');
  // Multiplying by 7 and keeping the low byte visits every byte value, NUL included, across
  // 300'000 bytes. A read that stopped at a NUL or lost a chunk boundary would therefore not
  // match.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  tv::testing::write_file(dir / "big", big);
  EXPECT_EQ(read_whole_file(dir / "big"), big);
  EXPECT_FALSE(read_whole_file(dir / "missing"));
  EXPECT_FALSE(read_whole_file(dir.path()));  // a folder has no content to read
}

TEST(Files, VolumeFreeSpaceOfAnExistingPath) {
  TempDir dir;
  auto free = volume_free_space(dir.path());
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(volume_free_space(dir / "missing"));
}

TEST(System, LocalAppDataFromTheBaseDirectoryVariables) {
  using tv::testing::ScopedEnv;
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data/home");
    ScopedEnv home("HOME", "/home/p");
    EXPECT_EQ(local_app_data_dir(), fs::path("/data/home"));
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
    ScopedEnv home("HOME", "/home/p");
    // A relative XDG_DATA_HOME is ignored, and the fallback is HOME followed by .local/share.
    EXPECT_EQ(local_app_data_dir(), fs::path("/home/p/.local/share"));
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    // With neither variable set there is no folder at all, not an empty path.
    EXPECT_EQ(local_app_data_dir(), std::nullopt);
  }
}

TEST(MarkExecutable, ProgramsGetTheExecuteBitsTheUmaskAllows) {
  struct Case {
    const char* name;
    std::string content;
    unsigned umask, before, after;
  };
  // The expected mode adds the execute bits the umask leaves open, for content recognized as a
  // program. For example 0111 & ~033 = 0100, so 0644 becomes 0744. Plain data, a lone '#', a short
  // ELF header and an empty file keep their mode.
  const Case cases[] = {
      {"ELF image", std::string("\x7f" "ELF\x02\x01\x01", 7), 022, 0644, 0755},
      {"script", "#!/bin/sh\nexit 0\n", 022, 0644, 0755},
      {"group kept from running", "#!/bin/sh\n", 027, 0640, 0750},
      {"only the owner", "#!/bin/sh\n", 077, 0600, 0700},
      {"readable but not runnable by others", "#!/bin/sh\n", 033, 0644, 0744},
      {"already runnable", "#!/bin/sh\n", 022, 0755, 0755},
      {"data", "data", 022, 0644, 0644},
      {"a lone #", "#", 022, 0644, 0644},
      {"cut-short ELF", std::string("\x7f" "EL", 3), 022, 0644, 0644},
      {"empty", "", 022, 0644, 0644},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tv::testing::ScopedUmask umask(c.umask);
    auto file = dir / "f";
    // Every case reuses the same file, so chmod sets the starting mode explicitly instead of
    // carrying over the previous case's result.
    tv::testing::write_file(file, c.content);
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    ASSERT_TRUE(mark_executable_if_program(file));
    EXPECT_EQ(tv::testing::permission_bits(file), c.after);
    EXPECT_EQ(tv::testing::read_file(file), c.content);
  }
  EXPECT_FALSE(mark_executable_if_program(dir / "missing"));
}

TEST(System, EnvironmentValuesMustBeUnicode) {
  using tv::testing::ScopedEnv;
  ScopedEnv ok("TV_TEST_VALUE", "caf\xC3\xA9");
  EXPECT_EQ(env_var("TV_TEST_VALUE"), "caf\xC3\xA9");
  // A value that is not valid UTF-8 reads as nullopt, exactly like an unset variable.
  ScopedEnv bad("TV_TEST_VALUE", "caf\xE9");
  EXPECT_EQ(env_var("TV_TEST_VALUE"), std::nullopt);
  ScopedEnv unset("TV_TEST_VALUE", std::nullopt);
  EXPECT_EQ(env_var("TV_TEST_VALUE"), std::nullopt);
  EXPECT_FALSE(path_to_utf8(fs::path("/x/\xFF")));
  EXPECT_EQ(path_to_utf8(path_from_utf8("/x/\xC3\xA9")), "/x/\xC3\xA9");
}

}  // namespace
}  // namespace tv::platform
