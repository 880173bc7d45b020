/*
 * Tests the Linux process functions by running small shell scripts written into temporary folders.
 * The scripts record their working folder, arguments and environment in files that the tests then
 * read back. Further cases check exit codes, signal deaths, start failures, closing of inherited
 * descriptors, reaping of a released child and set_env_entry's handling of duplicates. open_url is
 * checked with a fake xdg-open placed first on PATH.
 */
#include "platform/process.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/test_support.h"

namespace tv::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

std::filesystem::path make_script(const std::filesystem::path& p, std::string_view body) {
  // The shebang line makes exec run the file with /bin/sh; chmod then marks it executable.
  write_file(p, "#!/bin/sh\n" + std::string(body));
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(Process, PassesArgumentsEnvironmentAndWorkingDirectory) {
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  // Output goes to $OUT, which only the built environment defines; "${X-unset}" prints "unset"
  // when X is missing.
  auto script = make_script(dir / "s.sh",
                            "pwd > \"$OUT/pwd\"\n"
                            "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$OUT/args\"\n"
                            "printf '%s' \"${ONLY_HERE-unset}|${DROPPED-unset}\" > \"$OUT/env\"\n"
                            "exit 7\n");
  ScopedEnv dropped("DROPPED", "inherited");
  EnvBlock env = current_environment();
  set_env_entry(env, "OUT", dir.path().string());
  set_env_entry(env, "ONLY_HERE", "a b&c");
  set_env_entry(env, "DROPPED", std::nullopt);

  ProcessSpec spec;
  spec.program = script;
  spec.args = {"one two", "", "x&y;z"};
  spec.working_dir = dir / "work";
  spec.environment = env;
  auto p = spawn_process(spec);
  ASSERT_TRUE(p) << p.error().report();
  auto code = wait_process(*p);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7);
  // pwd runs in the work folder, but the file lands in dir because OUT names dir.
  EXPECT_EQ(read_file(dir / "pwd"), (dir / "work").string() + "\n");
  // Each argument is bracketed: the empty one gives "[]", and "&" and ";" arrive literally because
  // no shell parses the arguments.
  EXPECT_EQ(read_file(dir / "args"), "[one two][][x&y;z]");
  EXPECT_EQ(read_file(dir / "env"), "a b&c|unset");
}

TEST(Process, InheritsOwnEnvironmentWhenNoneIsGiven) {
  TempDir dir;
  auto script = make_script(dir / "s.sh", "printf '%s' \"$TV_PROCESS_TEST\" > \"$0.out\"\n");
  ScopedEnv var("TV_PROCESS_TEST", "from parent");
  // No environment is set, so the child inherits environ with the variable ScopedEnv put there.
  auto p = spawn_process({.program = script});
  ASSERT_TRUE(p);
  ASSERT_EQ(*wait_process(*p), 0);
  EXPECT_EQ(read_file(dir / "s.sh.out"), "from parent");
}

TEST(Process, ReportsStartFailures) {
  TempDir dir;
  auto missing = spawn_process({.program = dir / "nope"});
  ASSERT_FALSE(missing);
  // The start failure carries ENOENT, and its message is that error's text.
  EXPECT_EQ(missing.error().message(), std::strerror(ENOENT));

  auto script = make_script(dir / "s.sh", "exit 0\n");
  // A working folder that does not exist makes the spawn itself fail.
  auto bad_dir = spawn_process({.program = script, .working_dir = dir / "no-such-folder"});
  EXPECT_FALSE(bad_dir);
}

TEST(Process, SignalDeathIsNotSuccess) {
  TempDir dir;
  // The script kills itself with SIGKILL (9).
  auto script = make_script(dir / "s.sh", "kill -9 $$\n");
  auto p = spawn_process({.program = script});
  ASSERT_TRUE(p);
  EXPECT_EQ(*wait_process(*p), 128 + 9);
}

TEST(Process, ChildDoesNotInheritOurDescriptors) {
  TempDir dir;
  int fd = ::open((dir / "held").c_str(), O_CREAT | O_WRONLY, 0600);  // deliberately without O_CLOEXEC
  // The descriptor must be 3 or above to fall under the child's closefrom.
  ASSERT_GE(fd, 3);
  // The script exits with 1 if that descriptor number is still open in its own /proc/self/fd.
  auto script = make_script(dir / "s.sh", "if [ -e /proc/self/fd/$1 ]; then exit 1; fi; exit 0\n");
  auto p = spawn_process({.program = script, .args = {std::to_string(fd)}});
  ::close(fd);
  ASSERT_TRUE(p);
  EXPECT_EQ(*wait_process(*p), 0);
}

TEST(Process, AReleasedChildIsReapedWhenItEnds) {
  auto p = spawn_process(ProcessSpec{"/bin/true", {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(p);
  // The /proc path is built before release, while p is still in use.
  const std::filesystem::path proc = "/proc/" + std::to_string(p->pid);
  release_process(*p);
  // A child that has ended and is not reaped stays in /proc as a zombie.
  while (std::filesystem::exists(proc)) std::this_thread::yield();
}

TEST(Process, SetEnvEntryReplacesEveryCopy) {
  // "AB=2" shares the prefix "A" but must be kept; both "A" entries must go.
  EnvBlock env = {"A=1", "AB=2", "A=3", "B=4"};
  set_env_entry(env, "A", "5");
  // The remaining entries keep their order, and the new entry is appended at the end.
  EXPECT_EQ(env, (EnvBlock{"AB=2", "B=4", "A=5"}));
  set_env_entry(env, "A", std::nullopt);
  EXPECT_EQ(env, (EnvBlock{"AB=2", "B=4"}));
}

TEST(Process, OpenUrlPassesTheAddressWholeToTheOpenerOnPath) {
  TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  // The fake opener writes its argument count and first argument to a file beside itself.
  make_script(dir / "bin" / "xdg-open", "printf '%s|%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/opened\"\n");
  // Our bin folder comes first on PATH, so the fake opener is found before any real xdg-open.
  ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  // The address holds "&", "%", ":" and a space; the expected "1|" plus the address shows it
  // arrived as one argument.
  std::string url = "http://127.0.0.1:1/launcher/signin?challenge=a&redirect_uri=b%3A&state=c d";
  auto p = open_url(url);
  ASSERT_TRUE(p);
  ASSERT_EQ(*wait_process(*p), 0);
  EXPECT_EQ(read_file(dir / "bin" / "opened"), "1|" + url);
}

}  // namespace
}  // namespace tv::platform
