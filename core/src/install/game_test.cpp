/*
 * Tests for find_game_exe and spawn_game. Each stub game is a shell script that writes what it saw
 * into a file, and the test reads that file back after the process has exited. The tests cover the
 * search order, the working folder, the lack of arguments, the three variables and both kinds of
 * failure.
 */
#include "install/game.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/api_client.h"
#include "testing/test_support.h"

namespace tv {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// A stub game that records its working directory, arguments and the three
// variables, then ends.
void put_stub_game(const std::filesystem::path& exe, const std::filesystem::path& out) {
  // The script writes its working folder, its argument count and each variable, with ${VAR-unset}
  // telling an unset variable apart from an empty one. It writes to a ".tmp" file first and then
  // moves it into place, so the result file only ever appears whole.
  write_file(exe, "#!/bin/sh\n{ pwd; echo \"args=$#\"; echo \"api=${THORNVALE_API-unset}\";"
                  " echo \"channel=${THORNVALE_CHANNEL-unset}\"; echo \"token=${THORNVALE_TOKEN-unset}\"; } > " +
                      out.string() + ".tmp && mv " + out.string() + ".tmp " + out.string() + "\n");
  ::chmod(exe.c_str(), 0755);
}

// Waits for the stub to exit before reading its file, so the file is complete. EXPECT_TRUE checks
// that waiting itself succeeded.
std::string wait_for(const std::filesystem::path& p, const platform::Process& proc) {
  auto code = platform::wait_process(proc);
  EXPECT_TRUE(code);
  return read_file(p);
}

// The candidates are added from last to first, so each step checks that an earlier choice wins. A
// folder at the second path is skipped because it is not a regular file.
TEST(Game, FindsTheChoicesInOrder) {
  TempDir g;
  auto first = g / "Thornvale" / "Binaries" / "Win64" / "Thornvale.exe";
  auto second = g / "Thornvale.exe";
  auto third = g / "Thornvale" / "Binaries" / "Win64" / "Thornvale-Win64-Shipping.exe";
  EXPECT_FALSE(find_game_exe(g.path()));
  write_file(third, "");
  EXPECT_EQ(find_game_exe(g.path()), third);
  std::filesystem::create_directories(second);  // a folder is not an executable
  EXPECT_EQ(find_game_exe(g.path()), third);
  std::filesystem::remove(second);
  write_file(second, "");
  EXPECT_EQ(find_game_exe(g.path()), second);
  write_file(first, "");
  EXPECT_EQ(find_game_exe(g.path()), first);
}

// Both the first and the second choice exist, but only the first runs, so "wrong" is never
// written. The space in "tok en" survives intact because the token travels in the environment. The
// working folder is the executable's parent, and args=0.
TEST(Game, StartsTheFirstChoiceInItsOwnFolderWithTheVariables) {
  TempDir g;
  auto first = g / "Thornvale" / "Binaries" / "Win64" / "Thornvale.exe";
  put_stub_game(first, g / "seen");
  put_stub_game(g / "Thornvale.exe", g / "wrong");
  auto p = spawn_game(g.path(), Environment::staging, std::string("tok en"), "beta");
  ASSERT_TRUE(p) << p.error().report();
  EXPECT_EQ(wait_for(g / "seen", *p), first.parent_path().string() + "\nargs=0\napi=" +
                                         api_base(Environment::staging) + "\nchannel=beta\ntoken=tok en\n");
  EXPECT_FALSE(std::filesystem::exists(g / "wrong"));
}

// A game directory given relative to our working folder (a relative data
// folder, for one) still starts the game in the executable's own folder.
TEST(Game, StartsFromARelativeGameDirectory) {
  TempDir g;
  const auto relative = std::filesystem::relative(g.path(), std::filesystem::current_path());
  ASSERT_TRUE(relative.is_relative());
  auto first = g / "Thornvale" / "Binaries" / "Win64" / "Thornvale.exe";
  put_stub_game(first, g / "seen");
  auto p = spawn_game(relative, Environment::production, std::nullopt, "release");
  ASSERT_TRUE(p) << p.error().report();
  EXPECT_EQ(wait_for(g / "seen", *p), first.parent_path().string() + "\nargs=0\napi=" +
                                         api_base(Environment::production) + "\nchannel=release\ntoken=unset\n");
}

// ScopedEnv puts a token into our own environment. Spawning while signed out must drop it, so the
// stub prints "unset". The executable sits directly in the game folder, so the working folder is
// g.path() itself.
TEST(Game, SignedOutRemovesAnInheritedToken) {
  TempDir g;
  put_stub_game(g / "Thornvale.exe", g / "seen");
  ScopedEnv inherited("THORNVALE_TOKEN", "from-launcher-env");
  auto p = spawn_game(g.path(), Environment::production, std::nullopt, "release");
  ASSERT_TRUE(p);
  EXPECT_EQ(wait_for(g / "seen", *p), g.path().string() + "\nargs=0\napi=" + api_base(Environment::production) +
                                          "\nchannel=release\ntoken=unset\n");
}

// An empty folder fails before anything is spawned, and the message names the folder.
TEST(Game, Failures) {
  TempDir g;
  auto missing = spawn_game(g.path(), Environment::production, std::nullopt, "release");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().report(), "Thornvale isn't installed in " + g.path().string());

  // This file is found as a regular file but can't be started. The error's message is the "start
  // <exe>" context, and its chain holds that context above the spawn error.
  write_file(g / "Thornvale.exe", "not a program");  // not executable
  auto bad = spawn_game(g.path(), Environment::production, std::nullopt, "release");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "start " + (g / "Thornvale.exe").string());
  EXPECT_EQ(bad.error().chain().size(), 2u);
}

}  // namespace
}  // namespace tv
