#include "config/fs.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>
#endif

#include "platform/files.h"
#include "platform/system.h"
#include "testing/test_support.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using tv::testing::read_file;
using tv::testing::TempDir;
using tv::testing::write_file;

std::string tmp_name(std::string_view stem) { return fmt::format("{}.tmp{}", stem, platform::current_process_id()); }

TEST(WriteFileAtomically, CreatesMissingParentsAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto path = dir / "a" / "b" / "c.json";
  ASSERT_TRUE(write_file_atomically(path, "{\"x\":1}"));
  EXPECT_EQ(read_file(path), "{\"x\":1}");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a" / "b"), fs::directory_iterator()), 1);

  ASSERT_TRUE(write_file_atomically(path, ""));
  EXPECT_EQ(read_file(path), "");
  ASSERT_TRUE(write_file_atomically(path, "again"));
  EXPECT_EQ(read_file(path), "again");
}

TEST(WriteFileAtomically, ARelativePathWithoutAParent) {
  TempDir dir;
  auto old = fs::current_path();
  fs::current_path(dir.path());
  auto r = write_file_atomically("state", "s");
  fs::current_path(old);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(read_file(dir / "state"), "s");
}

TEST(WriteFileAtomically, TheTemporaryFileReplacesTheExtension) {
  // A folder at the temporary file's name makes the write fail there, which
  // shows both the name and the context.
  struct Case {
    std::string file;
    std::string tmp;
  };
  const Case cases[] = {
      {"launcher-settings.json", tmp_name("launcher-settings")},
      {"state", tmp_name("state")},
      {"a.tar.gz", tmp_name("a.tar")},
      {".thornvale", tmp_name(".thornvale")},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directory(dir / c.tmp);
    auto r = write_file_atomically(dir / c.file, "bytes");
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().message(), "write " + (dir / c.tmp).string());
    EXPECT_TRUE(r.error().is(ErrorKind::Io));
    EXPECT_EQ(r.error().chain().size(), 2u);
    EXPECT_FALSE(fs::exists(dir / c.file));
  }
}

TEST(WriteFileAtomically, AFolderWhereTheFileShouldBe) {
  TempDir dir;
  auto path = dir / "install.json";
  fs::create_directory(path);
  auto r = write_file_atomically(path, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "replace " + path.string());
  EXPECT_EQ(r.error().chain().size(), 2u);
  // Nothing is left behind.
  EXPECT_FALSE(fs::exists(dir / tmp_name("install")));
  EXPECT_TRUE(fs::is_directory(path));
}

TEST(WriteFileAtomically, AFileWhereAParentFolderShouldBe) {
  TempDir dir;
  write_file(dir / "a", "a file");
  auto r = write_file_atomically(dir / "a" / "b" / "c.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "create " + (dir / "a" / "b").string());
  EXPECT_EQ(read_file(dir / "a"), "a file");
}

#ifndef _WIN32
// Runs `attempt` as a user whom folder permissions bind and returns what it
// returns. The superuser is not bound by them, so as the superuser `attempt`
// runs in a child process that hands `owned` to the user nobody (65534) and
// drops to it first; a failure to drop is returned as the result.
std::string as_unprivileged_user(const fs::path& owned, const std::function<std::string()>& attempt) {
  if (::geteuid() != 0) return attempt();
  constexpr uid_t kNobody = 65534;
  std::vector<fs::path> paths{owned};
  for (const auto& entry : fs::recursive_directory_iterator(owned)) paths.push_back(entry.path());
  for (const auto& p : paths) {
    if (::lchown(p.c_str(), kNobody, kNobody) != 0) return "chown " + p.string() + ": " + std::strerror(errno);
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::string("pipe: ") + std::strerror(errno);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      out = std::string("cannot drop to uid 65534: ") + std::strerror(errno);
    } else {
      out = attempt();
    }
    for (std::size_t done = 0; done < out.size();) {
      auto n = ::write(pipe_fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fmt::format("the child ended with status {}: {}", status, out);
  }
  return out;
}

// A read-only attribute on a Windows folder does not keep files out of it.
TEST(WriteFileAtomically, AReadOnlyFolderKeepsTheOldFile) {
  TempDir dir;
  auto sub = dir / "ro";
  write_file(sub / "f.json", "old");
  fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
  auto got = as_unprivileged_user(dir.path(), [&]() -> std::string {
    // The user can write beside the folder, so only its mode keeps the file out.
    if (auto beside = write_file_atomically(dir / "beside.json", "x"); !beside) {
      return "cannot write beside the folder: " + beside.error().report();
    }
    auto r = write_file_atomically(sub / "f.json", "new");
    if (r) return "written";
    // The temporary file's name holds the id of the process that writes.
    auto message = r.error().message();
    if (message == "write " + (sub / tmp_name("f")).string()) message = "write <temporary file>";
    return message + ": " + r.error().chain().back();
  });
  fs::permissions(sub, fs::perms::owner_all);
  EXPECT_EQ(got, "write <temporary file>: Permission denied");
  EXPECT_EQ(read_file(sub / "f.json"), "old");
}
#endif

// Free space can move between two measurements while other work writes to
// the same volume, so the comparison allows some drift.
void expect_close(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kDrift = 256ull << 20;
  EXPECT_LE(a > b ? a - b : b - a, kDrift) << a << " vs " << b;
}

TEST(GetFreeSpace, MeasuresTheNearestExistingAncestor) {
  TempDir dir;
  auto deep = get_free_space(dir / "x" / "y" / "z");
  ASSERT_TRUE(deep) << deep.error().report();
  auto here = platform::volume_free_space(dir.path());
  ASSERT_TRUE(here);
  expect_close(*deep, *here);

  // Another volume is measured as itself, not as the folder above it.
  if (fs::is_directory("/dev/shm")) {
    auto shm = get_free_space("/dev/shm/tv-missing/a/b");
    ASSERT_TRUE(shm);
    expect_close(*shm, *platform::volume_free_space("/dev/shm"));
  }
}

TEST(GetFreeSpace, RelativeAndEmptyPaths) {
  auto cwd = platform::volume_free_space(".");
  ASSERT_TRUE(cwd);
  auto rel = get_free_space("tv-missing-folder/sub");
  ASSERT_TRUE(rel) << rel.error().report();
  expect_close(*rel, *cwd);
  auto empty = get_free_space("");
  ASSERT_TRUE(empty);
  expect_close(*empty, *cwd);
}

}  // namespace
}  // namespace tv
