#include "install/prereqs.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/test_support.h"

namespace tv {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

std::filesystem::path installer_in(const std::filesystem::path& g) {
  return g / "Engine" / "Extras" / "Redist" / "en-us" / "UEPrereqSetup_x64.exe";
}

// A stub installer that appends its arguments to a log and exits with the
// code found in a file beside it.
void put_stub_installer(const std::filesystem::path& g, int code) {
  auto p = installer_in(g);
  write_file(p, "#!/bin/sh\nprintf '%s ' \"$@\" >> \"$0.log\"; echo >> \"$0.log\"\nexit " + std::to_string(code) + "\n");
  ::chmod(p.c_str(), 0755);
}

TEST(Prereqs, NoInstallerMeansNothingRunsAndNothingIsWritten) {
  TempDir g;
  int calls = 0;
  auto r = run_prerequisites(g.path(), [&](auto&, auto&) -> Result<int> { ++calls; return 0; });
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(std::filesystem::is_empty(g.path()));
}

TEST(Prereqs, AFolderNamedLikeTheInstallerIsNotTheInstaller) {
  TempDir g;
  std::filesystem::create_directories(installer_in(g.path()));
  EXPECT_FALSE(prereq_installer_path(g.path()));
  EXPECT_FALSE(*run_prerequisites(g.path()));
}

// The Windows installer codes above 255 cannot come back through a POSIX
// exit status, so the decision on each code is checked through the runner.
TEST(Prereqs, ExitCodesDecideTheMarker) {
  struct Case {
    int code;
    bool marker;
  };
  for (Case c : {Case{0, true}, Case{1638, true}, Case{3010, true}, Case{1, false}, Case{1603, false},
                 Case{-1, false}, Case{3011, false}}) {
    SCOPED_TRACE(c.code);
    TempDir g;
    write_file(installer_in(g.path()), "");
    std::vector<std::vector<std::string>> seen;
    auto runner = [&](const std::filesystem::path& p, const std::vector<std::string>& args) -> Result<int> {
      EXPECT_EQ(p, installer_in(g.path()));
      seen.push_back(args);
      return c.code;
    };
    auto first = run_prerequisites(g.path(), runner);
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::vector<std::string>{"/quiet", "/norestart"}));
    auto marker = g.path() / ".prereqs-done";
    EXPECT_EQ(std::filesystem::exists(marker), c.marker);
    if (c.marker) {
      EXPECT_EQ(read_file(marker), "ok");
    }

    // After a success nothing runs again; after a failure the next call retries.
    auto second = run_prerequisites(g.path(), runner);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, !c.marker);
    EXPECT_EQ(seen.size(), c.marker ? 1u : 2u);
  }
}

TEST(Prereqs, RealInstallerRunsOnceAfterSuccessAndAgainAfterFailure) {
  TempDir g;
  put_stub_installer(g.path(), 1);
  EXPECT_TRUE(*run_prerequisites(g.path()));
  EXPECT_TRUE(*run_prerequisites(g.path()));
  EXPECT_FALSE(std::filesystem::exists(g.path() / ".prereqs-done"));
  put_stub_installer(g.path(), 0);
  EXPECT_TRUE(*run_prerequisites(g.path()));
  EXPECT_FALSE(*run_prerequisites(g.path()));
  EXPECT_EQ(read_file(g.path() / ".prereqs-done"), "ok");
  auto log = installer_in(g.path()).string() + ".log";
  EXPECT_EQ(read_file(log), "/quiet /norestart \n/quiet /norestart \n/quiet /norestart \n");
}

TEST(Prereqs, StartFailureAndMarkerWriteFailureAreErrors) {
  TempDir g;
  write_file(installer_in(g.path()), "not executable");
  auto r = run_prerequisites(g.path());
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(g.path() / ".prereqs-done"));

  // A marker path that cannot be a file: the marker cannot be read (so the
  // installer runs) and cannot be written.
  TempDir g2;
  write_file(installer_in(g2.path()), "");
  std::filesystem::create_directories(g2.path() / "dangling");
  std::filesystem::create_symlink(g2.path() / "dangling" / "gone" / "x", g2.path() / ".prereqs-done");
  auto w = run_prerequisites(g2.path(), [](auto&, auto&) -> Result<int> { return 0; });
  EXPECT_FALSE(w);
}

}  // namespace
}  // namespace tv
