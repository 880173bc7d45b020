// The Windows file and system calls, on the real file system (under Wine in
// the test build).
#include <windows.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/system.h"
#include "platform/win32.h"
#include "testing/test_support.h"

namespace tv::platform {
namespace {

namespace fs = std::filesystem;
using tv::testing::ScopedEnv;
using tv::testing::TempDir;

// 1970-01-01 in FILETIME ticks (100 ns since 1601).
constexpr std::uint64_t kEpochTicks = 116'444'736'000'000'000ull;

// Sets only the last-write time. FILE_FLAG_BACKUP_SEMANTICS lets the same open work on a folder,
// and the tick count is split into the low and high 32-bit halves FILETIME expects.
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
  // Ticks past the 1970 offset times 100 give the expected nanoseconds. 17'000'000'001'234'567
  // ticks become 1'700'000'000'123'456'700 ns, since a tick holds no finer digits. Times at or
  // before 1970, down to the first tick after 1601, all read as 0.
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
    // The value is cast to long long only to print it on failure; every expected value here fits
    // in it.
    EXPECT_TRUE(m->mtime == c.ns) << static_cast<long long>(m->mtime);
  }
  EXPECT_TRUE(file_metadata(dir.path())->is_directory());
  auto missing = file_metadata(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::Io));
  // Only a non-empty message is checked, because the system's text for a missing file is not fixed
  // here.
  EXPECT_FALSE(missing.error().message().empty());
}

// Names beyond the ANSI code page, one of them outside the BMP.
const std::string kWideName = "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80";

// Paths go through path_from_utf8 into UTF-16, so a name that needs a surrogate pair must survive
// folder creation, writes, renames, syncs and C streams.
TEST(FilesWin32, WidePathsThroughout) {
  TempDir dir;
  fs::path folder = dir.path() / path_from_utf8(kWideName);
  fs::path a = folder / path_from_utf8(kWideName + ".a");
  fs::path b = folder / path_from_utf8(kWideName + ".b");
  fs::create_directory(folder);
  EXPECT_EQ(path_to_utf8(folder.filename()), kWideName);

  ASSERT_TRUE(write_file_synced(a, "a much longer old content"));
  // The second, shorter write must replace the whole content, as write_file_synced opens with
  // CREATE_ALWAYS.
  ASSERT_TRUE(write_file_synced(a, "new"));
  EXPECT_EQ(read_whole_file(a), "new");
  ASSERT_TRUE(write_file_synced(b, "old b"));
  ASSERT_TRUE(rename_over(a, b));
  EXPECT_EQ(read_whole_file(b), "new");
  EXPECT_FALSE(fs::exists(a));
  // A size of 3 shows that b now holds a's text, not its own "old b".
  EXPECT_EQ(file_metadata(b)->size, 3u);
  EXPECT_TRUE(sync_path(b));
  // On a folder, sync_path returns success without flushing anything.
  EXPECT_TRUE(sync_path(folder));
  EXPECT_FALSE(rename_over(folder / "missing", b));

  // C streams of the engine take the same names and, as on Linux, leave
  // the file free to be renamed and removed while they read it.
  std::FILE* f = open_file_stream(b, "rb");
  ASSERT_NE(f, nullptr);
  // Seeking to offset 1 of "new" makes the next character 'e'.
  ASSERT_TRUE(seek_file(f, 1));
  EXPECT_EQ(std::fgetc(f), 'e');
  // The rename and the removal succeed while the stream is open because open_file_stream shares
  // read, write and delete. The stream still reads the same data, 'w' after 'e'.
  EXPECT_TRUE(rename_over(b, a));
  EXPECT_TRUE(fs::remove(a));
  EXPECT_EQ(std::fgetc(f), 'w');
  std::fclose(f);
  EXPECT_FALSE(fs::exists(a));

  // "wb" maps to CREATE_ALWAYS with write access, so the earlier content is replaced.
  std::FILE* w = open_file_stream(b, "wb");
  ASSERT_NE(w, nullptr);
  ASSERT_GE(std::fputs("written", w), 0);
  std::fclose(w);
  EXPECT_EQ(read_whole_file(b), "written");
  errno = 0;
  EXPECT_EQ(open_file_stream(folder / "missing", "rb"), nullptr);
  // A missing file's system error is mapped to ENOENT, matching what fopen would report.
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
  // The limit is inclusive: ten bytes pass a limit of 10 and fail a limit of 9, and the message
  // names the limit.
  EXPECT_EQ(read_whole_file(dir / "ten", 10), "0123456789");
  auto large = read_whole_file(dir / "ten", 9);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), "read " + (dir / "ten").string() + ": larger than 9 bytes");

  // A device and a pipe are refused at once: neither is read, nor waited on.
  auto device = read_whole_file("NUL");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "read NUL: not a regular file");
  // An outbound pipe with one instance and no writer: a read on it would wait. The refusal must
  // therefore come from the file-type check right after opening.
  const wchar_t* pipe_name = L"\\\\.\\pipe\\tv-test-read-whole-file";
  HANDLE pipe = CreateNamedPipeW(pipe_name, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  auto piped = read_whole_file(fs::path(pipe_name));
  // Closing the server end before the checks means a failed ASSERT returns without leaving the
  // pipe open.
  CloseHandle(pipe);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message(), "read " + fs::path(pipe_name).string() + ": not a regular file");
}

TEST(FilesWin32, SyncFileTreeAndProgramsByName) {
  TempDir dir;
  tv::testing::write_file(dir / "tree/a", "a");
  tv::testing::write_file(dir / "tree/sub/deeper/b", "b");
  fs::create_directories(dir / "tree/empty");
  // sync_file_tree recurses through sub and deeper to flush each file, while the empty folder has
  // nothing to flush. A missing root is expected to fail at listing.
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
  // Free space is measured at the volume root that holds the path, so a folder and a file inside
  // it both give a result.
  auto folder = volume_free_space(dir.path());
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_GT(*folder, 0u);
  auto file = volume_free_space(dir / "f");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_GT(*file, 0u);
}

TEST(SystemWin32, LocalAppDataIsTheKnownFolderNotTheVariable) {
  // The known folder must be absolute and existing, and must equal LOCALAPPDATA whenever that
  // variable is set.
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
  // An empty value is a set variable, so it reads as "" rather than nullopt.
  ScopedEnv empty("TV_TEST_VALUE", "");
  EXPECT_EQ(env_var("TV_TEST_VALUE"), "");
  ScopedEnv unset("TV_TEST_VALUE", std::nullopt);
  EXPECT_EQ(env_var("TV_TEST_VALUE"), std::nullopt);

  // A lone surrogate has no UTF-8 form: not valid Unicode.
  ASSERT_TRUE(SetEnvironmentVariableW(L"TV_TEST_VALUE", L"a\xD800"));
  EXPECT_EQ(env_var("TV_TEST_VALUE"), std::nullopt);
  EXPECT_EQ(path_to_utf8(fs::path(L"C:\\x\xDC00")), std::nullopt);
  // Removed by hand, since the wide call bypassed ScopedEnv.
  SetEnvironmentVariableW(L"TV_TEST_VALUE", nullptr);

  // 5000 units check that a long value comes back whole.
  std::string long_value(5000, 'v');
  ScopedEnv big("TV_TEST_VALUE", long_value);
  EXPECT_EQ(env_var("TV_TEST_VALUE"), long_value);
}

// The current folder for the object's life.
class ScopedCurrentFolder {
 public:
  // Saves the current folder and switches to the given one; the destructor switches back. The
  // 32768-unit buffer holds the longest path the call can return, and n is the copied length
  // without the terminator.
  explicit ScopedCurrentFolder(const fs::path& folder) {
    wchar_t old[32768];
    DWORD n = GetCurrentDirectoryW(32768, old);
    old_.assign(old, n);
    SetCurrentDirectoryW(folder.c_str());
  }
  ~ScopedCurrentFolder() { SetCurrentDirectoryW(old_.c_str()); }

 private:
  std::wstring old_;
};

TEST(FilesWin32, ExtendedLengthForm) {
  TempDir dir;
  // The current folder is set to the temp folder so the relative cases resolve against a known
  // place. drive keeps its first two characters, the drive letter and colon.
  ScopedCurrentFolder in(dir.path());
  wchar_t buf[32768];
  std::wstring cwd(buf, GetCurrentDirectoryW(32768, buf));
  const std::wstring drive = cwd.substr(0, 2);
  // A 300-character piece puts this path past the old 260-character limit that the prefix lifts.
  const std::wstring deep = L"C:\\Games\\" + std::wstring(300, L'x') + L"\\Thornvale.exe";
  struct Case {
    std::wstring path, form;
  };
  const Case cases[] = {
      {L"C:\\Games\\Thornvale", LR"(\\?\C:\Games\Thornvale)"},
      {L"c:\\Games\\", LR"(\\?\c:\Games\)"},
      {deep, LR"(\\?\)" + deep},
      // The form reaches the file system as written: "/", "." and ".." are
      // resolved first, as the system does for other paths.
      {L"C:/Games/Thornvale/x.pak", LR"(\\?\C:\Games\Thornvale\x.pak)"},
      {L"C:\\Games\\.\\Thornvale\\..\\Other\\x", LR"(\\?\C:\Games\Other\x)"},
      {L"C:\\Games\\..\\..\\x", LR"(\\?\C:\x)"},
      {L"C:\\Games\\x. ", LR"(\\?\C:\Games\x)"},
      {L"\\\\server\\share\\Games\\x", LR"(\\?\UNC\server\share\Games\x)"},
      {L"//server/share/Games/../x", LR"(\\?\UNC\server\share\x)"},
      // Relative: from the current folder, or its drive's root.
      {L"Game\\x.pak", LR"(\\?\)" + cwd + L"\\Game\\x.pak"},
      {L".\\Game\\..\\y", LR"(\\?\)" + cwd + L"\\y"},
      {L"\\Games\\x", LR"(\\?\)" + drive + L"\\Games\\x"},
      // Already in the form, or no file at all: as they are.
      {LR"(\\?\C:\Games\..\x)", LR"(\\?\C:\Games\..\x)"},
      {LR"(\\?\UNC\server\share\x)", LR"(\\?\UNC\server\share\x)"},
      {LR"(\\.\pipe\tv)", LR"(\\.\pipe\tv)"},
      {L"NUL", LR"(\\.\NUL)"},
      {L"", L""},
  };
  for (const Case& c : cases) {
    // The inputs are plain ASCII or ASCII-only wide text, so narrow is expected to succeed on
    // every case.
    SCOPED_TRACE(*win32::narrow(c.path));
    EXPECT_EQ(*win32::narrow(win32::extended_length_form(c.path)), *win32::narrow(c.form));
  }
}

// A chain of 60-character folder names past 400 units runs every call of the file layer beyond
// MAX_PATH. Each call reaches the system only through the extended-length form.
TEST(FilesWin32, PathsPastTheOldLimitThroughout) {
  TempDir dir;
  fs::path deep = dir.path();
  while (deep.native().size() < 400) deep /= std::wstring(60, L'd');
  const fs::path a = deep / "a.pak", b = deep / "sub" / "b.pak";
  ASSERT_TRUE(create_folders(deep / "sub"));
  ASSERT_TRUE(write_file_synced(a, "content"));
  EXPECT_EQ(read_whole_file(a), "content");
  EXPECT_EQ(file_metadata(a)->size, 7u);
  EXPECT_TRUE(link_metadata(a)->is_file());
  EXPECT_TRUE(file_metadata(deep)->is_directory());
  EXPECT_TRUE(volume_free_space(a));
  EXPECT_TRUE(volume_id(a));
  // Within one volume, move_file is a single replacing MoveFileExW. The copy-and-flush route is
  // taken only on ERROR_NOT_SAME_DEVICE.
  ASSERT_TRUE(move_file(a, b));
  ASSERT_TRUE(rename_over(b, a));
  EXPECT_TRUE(sync_path(a));
  EXPECT_TRUE(sync_file_tree(deep));
  EXPECT_TRUE(check_movable(a));
  EXPECT_TRUE(check_path_length(a));
  {
    // create sets the file's end before mapping, and close flushes the written view before
    // unmapping. The following open_read therefore sees the three bytes.
    auto mapped = MappedFile::create(b, 3);
    ASSERT_TRUE(mapped) << mapped.error().message();
    std::memcpy(mapped->writable().data(), "map", 3);
    ASSERT_TRUE(mapped->close());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(MappedFile::open_read(b)->bytes().data()), 3), "map");
  }
  std::FILE* f = open_file_stream(a, "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fgetc(f), 'c');
  std::fclose(f);
  {
    auto lock = FileLock::try_acquire(deep / "lock");
    // The lock is released when it leaves the block, but the lock file stays and is counted in the
    // listing below.
    ASSERT_TRUE(lock && *lock);
  }
  auto listed = list_folder(deep);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->size(), 3u);  // a.pak, sub, lock
  // Removing the first folder of the chain empties it depth first through list_folder, so deep no
  // longer exists afterwards.
  ASSERT_TRUE(remove_tree(dir.path() / std::wstring(60, L'd')));
  EXPECT_FALSE(file_metadata(deep));
}

// Each pair must get equal keys exactly when CompareStringOrdinal, ignoring case, calls the two
// equal, and exactly when the file system finds one name's file by the other. The test checks that
// the three agree, not a fixed outcome for each pair.
TEST(FilesWin32, PathKeyCompareAsTheFileSystemDoes) {
  TempDir dir;
  struct Case {
    std::string a, b;
  };
  const Case cases[] = {
      {"Pak0.pak", "PAK0.PAK"},
      {"caf\xC3\xA9", "CAF\xC3\x89"},                 // é, É
      {"stra\xC3\x9F" "e", "STRASSE"},                // ß is no SS here
      {"\xC7\x86", "\xC7\x84"},                       // dž, DŽ
      {"i", "\xC4\xB0"},                              // i, İ
      {"\xC4\xB1", "I"},                              // ı, I
      {"\xCF\x83", "\xCE\xA3"},                       // σ, Σ
      {"\xEF\xAC\x80", "FF"},                         // ﬀ
      {"\xD0\xB6", "\xD0\x96"},                       // ж, Ж
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    std::wstring wa = *win32::widen(c.a), wb = *win32::widen(c.b);
    const bool ordinal = CompareStringOrdinal(wa.c_str(), -1, wb.c_str(), -1, TRUE) == CSTR_EQUAL;
    EXPECT_EQ(path_key(c.a) == path_key(c.b), ordinal);
    // And the file system itself: one name finds the file of the other.
    tv::testing::write_file(dir.path() / wa, "x");
    EXPECT_EQ(file_metadata(dir.path() / wb).has_value(), ordinal);
    fs::remove(dir.path() / wa);
  }
  // Outside the table, two spellings of one ASCII name share a key, and ß does not fold to SS.
  EXPECT_EQ(path_key("Pak0.pak"), path_key("pak0.PAK"));
  EXPECT_NE(path_key("stra\xC3\x9F" "e"), path_key("STRASSE"));
}

// The sharing mode another handle grants decides both the probe and a real rename. check_movable
// opens with DELETE access, which succeeds only when that sharing includes FILE_SHARE_DELETE.
TEST(FilesWin32, CheckMovableAgreesWithARename) {
  TempDir dir;
  const fs::path file = dir / "world.pak", aside = dir / "aside.pak";
  tv::testing::write_file(file, "pak");
  struct Case {
    DWORD sharing;
    bool movable;
  };
  const Case cases[] = {
      {FILE_SHARE_READ, false},  // as a running game holds its files
      {0, false},                // as a scanner does
      {FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {FILE_SHARE_READ | FILE_SHARE_DELETE, true},
      {FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sharing);
    HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, c.sharing, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto probe = check_movable(file);
    EXPECT_EQ(probe.has_value(), c.movable);
    if (!probe) {
      EXPECT_EQ(probe.error().message(), file.string() + " is held open by another program, perhaps the game: close "
                                                         "it, then try again");
    }
    EXPECT_TRUE(file_metadata(file)) << "the probe moves nothing";
    EXPECT_FALSE(file_metadata(aside));
    auto moved = rename_over(file, aside);
    EXPECT_EQ(moved.has_value(), c.movable);
    if (moved) {
      // Moving the file back restores its name, so the next case starts from the same file.
      ASSERT_TRUE(rename_over(aside, file));
    }
    CloseHandle(held);
  }
  // With no handle left open, the file is movable again.
  EXPECT_TRUE(check_movable(file));
}

TEST(FilesWin32, PathLengthLimitsOfWindows) {
  TempDir dir;
  // Names count in UTF-16 units, not bytes.
  EXPECT_TRUE(check_path_length(dir.path() / std::wstring(255, L'\u00E9')));
  EXPECT_FALSE(check_path_length(dir.path() / std::wstring(256, L'n') / "x"));
  // 200-unit folders are added until the path passes 32'800 units, beyond kMaxPathUnits. The
  // message says 32766 because the 32'767 limit counts the terminator.
  fs::path whole = dir.path();
  while (whole.native().size() < 32'800) whole /= std::wstring(200, L'w');
  auto r = check_path_length(whole);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Windows takes at most 32766"), std::string::npos);
}

}  // namespace
}  // namespace tv::platform
