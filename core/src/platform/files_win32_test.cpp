// The Windows file and system calls, on the real file system (under Wine in
// the test build).
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/system.h"
#include "testing/test_support.h"

namespace tv::platform {
namespace {

namespace fs = std::filesystem;
using tv::testing::ScopedEnv;
using tv::testing::TempDir;

// 1970-01-01 in FILETIME ticks (100 ns since 1601).
constexpr std::uint64_t kEpochTicks = 116'444'736'000'000'000ull;

void set_write_time(const fs::path& p, std::uint64_t ticks) {
  HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME t{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
  CloseHandle(h);
}

TEST(FileMetadataWin32, LastWriteTimeInNanosecondsSince1970) {
  TempDir dir;
  auto file = dir / "f";
  tv::testing::write_file(file, "12345");
  struct Case {
    std::uint64_t ticks;
    __int128 ns;
  };
  const Case cases[] = {
      {kEpochTicks + 17'000'000'001'234'567ull, static_cast<__int128>(1'700'000'000'123'456'700LL)},
      {kEpochTicks + 1, 100},
      {kEpochTicks, 0},
      {kEpochTicks - 864'000'000'000ull, 0},  // 1969-12-31
      {1, 0},                                 // 1601
  };
  for (const Case& c : cases) {
    set_write_time(file, c.ticks);
    auto m = file_metadata(file);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(m->is_file());
    EXPECT_EQ(m->size, 5u);
    EXPECT_TRUE(m->mtime == c.ns) << static_cast<long long>(m->mtime);
  }
  EXPECT_TRUE(file_metadata(dir.path())->is_directory());
  auto missing = file_metadata(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::Io));
  EXPECT_FALSE(missing.error().message().empty());
}

// Names beyond the ANSI code page, one of them outside the BMP.
const std::string kWideName = "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80";

TEST(FilesWin32, WidePathsThroughout) {
  TempDir dir;
  fs::path folder = dir.path() / path_from_utf8(kWideName);
  fs::path a = folder / path_from_utf8(kWideName + ".a");
  fs::path b = folder / path_from_utf8(kWideName + ".b");
  fs::create_directory(folder);
  EXPECT_EQ(path_to_utf8(folder.filename()), kWideName);

  ASSERT_TRUE(write_file_synced(a, "a much longer old content"));
  ASSERT_TRUE(write_file_synced(a, "new"));
  EXPECT_EQ(read_whole_file(a), "new");
  ASSERT_TRUE(write_file_synced(b, "old b"));
  ASSERT_TRUE(rename_over(a, b));
  EXPECT_EQ(read_whole_file(b), "new");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(file_metadata(b)->size, 3u);
  EXPECT_TRUE(sync_path(b));
  EXPECT_TRUE(sync_path(folder));
  EXPECT_FALSE(rename_over(folder / "missing", b));

  // C streams of the engine take the same names and, as on Linux, leave
  // the file free to be renamed and removed while they read it.
  std::FILE* f = open_file_stream(b, "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(seek_file(f, 1));
  EXPECT_EQ(std::fgetc(f), 'e');
  EXPECT_TRUE(rename_over(b, a));
  EXPECT_TRUE(fs::remove(a));
  EXPECT_EQ(std::fgetc(f), 'w');
  std::fclose(f);
  EXPECT_FALSE(fs::exists(a));

  std::FILE* w = open_file_stream(b, "wb");
  ASSERT_NE(w, nullptr);
  ASSERT_GE(std::fputs("written", w), 0);
  std::fclose(w);
  EXPECT_EQ(read_whole_file(b), "written");
  errno = 0;
  EXPECT_EQ(open_file_stream(folder / "missing", "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(FilesWin32, FoldersAreNoFiles) {
  TempDir dir;
  fs::create_directory(dir / "d");
  EXPECT_FALSE(read_whole_file(dir / "d"));
  EXPECT_FALSE(write_file_synced(dir / "d", "x"));
  tv::testing::write_file(dir / "f", "file");
  // Replacing onto a folder fails and keeps both.
  EXPECT_FALSE(rename_over(dir / "f", dir / "d"));
  EXPECT_EQ(read_whole_file(dir / "f"), "file");
  EXPECT_FALSE(read_whole_file(dir / "missing"));
}

TEST(FilesWin32, ReadWholeFileTakesOnlyDiskFilesUpToTheLimit) {
  TempDir dir;
  tv::testing::write_file(dir / "ten", "0123456789");
  EXPECT_EQ(read_whole_file(dir / "ten", 10), "0123456789");
  auto large = read_whole_file(dir / "ten", 9);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), "larger than 9 bytes");

  // A device and a pipe are refused at once: neither is read, nor waited on.
  auto device = read_whole_file("NUL");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "not a regular file");
  const wchar_t* pipe_name = L"\\\\.\\pipe\\tv-test-read-whole-file";
  HANDLE pipe = CreateNamedPipeW(pipe_name, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  auto piped = read_whole_file(fs::path(pipe_name));
  CloseHandle(pipe);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message(), "not a regular file");
}

TEST(FilesWin32, SyncFileTreeAndProgramsByName) {
  TempDir dir;
  tv::testing::write_file(dir / "tree/a", "a");
  tv::testing::write_file(dir / "tree/sub/deeper/b", "b");
  fs::create_directories(dir / "tree/empty");
  EXPECT_TRUE(sync_file_tree(dir / "tree"));
  EXPECT_EQ(tv::testing::read_file(dir / "tree/sub/deeper/b"), "b");
  EXPECT_FALSE(sync_file_tree(dir / "missing"));

  // A program is known by its name here: nothing changes, but the file must exist.
  tv::testing::write_file(dir / "game.exe", "MZ");
  EXPECT_TRUE(mark_executable_if_program(dir / "game.exe"));
  EXPECT_EQ(tv::testing::read_file(dir / "game.exe"), "MZ");
  EXPECT_FALSE(mark_executable_if_program(dir / "missing.exe"));
}

TEST(FilesWin32, VolumeFreeSpaceOfFoldersAndFiles) {
  TempDir dir;
  tv::testing::write_file(dir / "f", "x");
  auto folder = volume_free_space(dir.path());
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_GT(*folder, 0u);
  auto file = volume_free_space(dir / "f");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_GT(*file, 0u);
}

TEST(SystemWin32, LocalAppDataIsTheKnownFolderNotTheVariable) {
  auto known = local_app_data_dir();
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->is_absolute());
  EXPECT_TRUE(fs::is_directory(*known));
  auto variable = env_var("LOCALAPPDATA");
  if (variable) {
    EXPECT_EQ(*known, path_from_utf8(*variable));
  }
  // The known folder comes from the user's profile, not the environment.
  ScopedEnv moved("LOCALAPPDATA", "C:\\elsewhere");
  EXPECT_EQ(local_app_data_dir(), known);
}

TEST(SystemWin32, EnvironmentValuesInUnicode) {
  ScopedEnv wide("TV_TEST_VALUE", kWideName);
  EXPECT_EQ(env_var("TV_TEST_VALUE"), kWideName);
  ScopedEnv empty("TV_TEST_VALUE", "");
  EXPECT_EQ(env_var("TV_TEST_VALUE"), "");
  ScopedEnv unset("TV_TEST_VALUE", std::nullopt);
  EXPECT_EQ(env_var("TV_TEST_VALUE"), std::nullopt);

  // A lone surrogate has no UTF-8 form: not valid Unicode.
  ASSERT_TRUE(SetEnvironmentVariableW(L"TV_TEST_VALUE", L"a\xD800"));
  EXPECT_EQ(env_var("TV_TEST_VALUE"), std::nullopt);
  EXPECT_EQ(path_to_utf8(fs::path(L"C:\\x\xDC00")), std::nullopt);
  SetEnvironmentVariableW(L"TV_TEST_VALUE", nullptr);

  std::string long_value(5000, 'v');
  ScopedEnv big("TV_TEST_VALUE", long_value);
  EXPECT_EQ(env_var("TV_TEST_VALUE"), long_value);
}

}  // namespace
}  // namespace tv::platform
