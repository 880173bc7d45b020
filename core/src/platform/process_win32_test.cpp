// Process creation on Windows with the stand-in program of the Windows tests,
// which records what it was given.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/system.h"
#include "testing/test_support.h"

namespace tv::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Built beside the tests (core/tests/windows); its Linux path names the same
// file on Wine's current drive.
fs::path standin() { return fs::absolute(TV_STANDIN_EXE); }

const std::string kWide = "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80";

TEST(ProcessWin32, PassesArgumentsEnvironmentAndWorkingDirectory) {
  TempDir dir;
  fs::path work = dir.path() / platform::path_from_utf8("work " + kWide);
  fs::create_directories(work);
  ScopedEnv dropped("DROPPED", "inherited");
  EnvBlock env = current_environment();
  set_env_entry(env, "TV_STANDIN_LOG", platform::path_to_utf8(dir / "log").value());
  set_env_entry(env, "TV_STANDIN_EXIT", "3010");
  set_env_entry(env, "ONLY_HERE", "a b&c %PATH% " + kWide);
  set_env_entry(env, "dropped", std::nullopt);  // names match without regard to case

  // What the C runtime's own parser must read back unchanged.
  const std::vector<std::string> args = {
      "one two", "", "x&y;z|w^v", "quote\"in", "trailing\\", "back\\\\slash\"q", "\\\\server\\share\\", "%PATH%", kWide,
  };
  auto p = spawn_process({.program = standin(), .args = args, .working_dir = work, .environment = env});
  ASSERT_TRUE(p) << p.error().report();
  auto code = wait_process(*p);
  ASSERT_TRUE(code) << code.error().report();
  EXPECT_EQ(*code, 3010);

  auto runs = testing::read_standin_log(dir / "log");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, args);
  EXPECT_EQ(platform::path_from_utf8(runs[0].cwd), work);
  EXPECT_EQ(runs[0].var("ONLY_HERE"), "a b&c %PATH% " + kWide);
  EXPECT_EQ(runs[0].var("DROPPED"), std::nullopt);
  EXPECT_TRUE(runs[0].var("PATH") || runs[0].var("Path"));
}

TEST(ProcessWin32, ExitCodesAreReadWhole) {
  TempDir dir;
  ScopedEnv log("TV_STANDIN_LOG", platform::path_to_utf8(dir / "log").value());
  for (std::uint32_t expected : {0u, 1u, 1638u, 3010u, 0xC0000005u}) {
    ScopedEnv exit_code("TV_STANDIN_EXIT", std::to_string(expected));
    auto p = spawn_process({.program = standin()});
    ASSERT_TRUE(p) << p.error().report();
    auto code = wait_process(*p);
    ASSERT_TRUE(code);
    EXPECT_EQ(static_cast<std::uint32_t>(*code), expected);
  }
  // An access violation reads as a negative code, never as success.
  EXPECT_LT(static_cast<int>(0xC0000005u), 0);
}

TEST(ProcessWin32, InheritsOwnEnvironmentWhenNoneIsGiven) {
  TempDir dir;
  ScopedEnv log("TV_STANDIN_LOG", platform::path_to_utf8(dir / "log").value());
  ScopedEnv var("TV_PROCESS_TEST", "from parent " + kWide);
  auto p = spawn_process({.program = standin()});
  ASSERT_TRUE(p);
  ASSERT_EQ(*wait_process(*p), 0);
  EXPECT_EQ(testing::read_standin_log(dir / "log").at(0).var("TV_PROCESS_TEST"), "from parent " + kWide);
  EXPECT_EQ(platform::path_from_utf8(testing::read_standin_log(dir / "log").at(0).cwd), fs::current_path());
}

TEST(ProcessWin32, ReportsStartFailures) {
  TempDir dir;
  auto missing = spawn_process({.program = dir / "nope.exe"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::Io));
  EXPECT_FALSE(spawn_process({.program = standin(), .working_dir = dir / "no-such-folder"}));
  EXPECT_FALSE(wait_process(Process{12345678}));
}

TEST(ProcessWin32, ChildGetsNoHandleButTheStandardOnes) {
  TempDir dir;
  ScopedEnv log("TV_STANDIN_LOG", platform::path_to_utf8(dir / "log").value());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE held = CreateFileW((dir / "held").c_str(), GENERIC_WRITE, 0, &inherit, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto value = std::to_string(reinterpret_cast<std::uintptr_t>(held));
  auto p = spawn_process({.program = standin(), .args = {"--check-handle", value}});
  ASSERT_TRUE(p);
  ASSERT_EQ(*wait_process(*p), 0);
  CloseHandle(held);
  EXPECT_EQ(testing::read_standin_log(dir / "log").at(0).other, std::vector<std::string>{"handle=closed"});
}

TEST(ProcessWin32, SearchPathLooksOnlyOnPath) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  fs::copy_file(standin(), dir / "bin" / "tv-found.exe");
  fs::copy_file(standin(), dir / "tv-here.exe");
  ScopedEnv log("TV_STANDIN_LOG", platform::path_to_utf8(dir / "log").value());
  ScopedEnv path("PATH", platform::path_to_utf8(dir / "bin").value());
  auto old = fs::current_path();
  fs::current_path(dir.path());
  auto found = spawn_process({.program = "tv-found", .search_path = true});
  auto here = spawn_process({.program = "tv-here", .search_path = true});
  fs::current_path(old);
  ASSERT_TRUE(found) << found.error().report();
  EXPECT_EQ(*wait_process(*found), 0);
  EXPECT_FALSE(here) << "the working folder is not searched";
}

TEST(ProcessWin32, SetEnvEntryMatchesNamesWithoutCase) {
  EnvBlock env = {"Path=1", "PATHEXT=2", "path=3", "B=4"};
  set_env_entry(env, "PATH", "5");
  EXPECT_EQ(env, (EnvBlock{"PATHEXT=2", "B=4", "PATH=5"}));
  set_env_entry(env, "b", std::nullopt);
  EXPECT_EQ(env, (EnvBlock{"PATHEXT=2", "PATH=5"}));
}

// The opener hands the address to the handler registered for its scheme; a
// scheme of the test's own points at the stand-in, which records what it got.
TEST(ProcessWin32, OpenUrlPassesTheAddressWholeToTheSchemeHandler) {
  TempDir dir;
  ScopedEnv log("TV_STANDIN_LOG", platform::path_to_utf8(dir / "log").value());
  // The user's own classes, where Windows looks first; Wine reads only the
  // merged root, so the scheme goes there as well (as a user, Windows may
  // refuse that one, which is fine).
  const std::wstring command = L"\"" + standin().native() + L"\" \"%1\"";
  const std::pair<HKEY, std::wstring> keys[] = {{HKEY_CURRENT_USER, L"Software\\Classes\\tvtestscheme"},
                                                {HKEY_CLASSES_ROOT, L"tvtestscheme"}};
  for (const auto& [root, key] : keys) {
    RegSetKeyValueW(root, key.c_str(), L"URL Protocol", REG_SZ, L"", sizeof(wchar_t));
    RegSetKeyValueW(root, (key + L"\\shell\\open\\command").c_str(), nullptr, REG_SZ, command.c_str(),
                    static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  }

  const std::string url =
      "tvtestscheme://127.0.0.1:1/launcher/signin?challenge=a&redirect_uri=http%3A%2F%2F127.0.0.1%3A2%2Fcallback"
      "&state=c^d|e%PATH%";
  auto p = open_url(url);
  for (const auto& [root, key] : keys) RegDeleteTreeW(root, key.c_str());
  ASSERT_TRUE(p) << p.error().report();
  if (p->pid != 0) {
    ASSERT_TRUE(wait_process(*p));
  }
  auto runs = testing::read_standin_log(dir / "log");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, std::vector<std::string>{url});
}

}  // namespace
}  // namespace tv::platform
