// A game folder on a FUSE file system (bindfs over a temporary folder, as a
// Windows drive is mounted through ntfs-3g): the kernel passes no syncfs on
// to the file system's daemon there, so what the install relies on must be
// flushed file by file and folder by folder.
#include <cstdlib>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "support.h"

namespace tv::e2e {
namespace {

constexpr long kFuseMagic = 0x65735546;

// The program `name` in a folder of PATH; empty when there is none.
fs::path on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');)
    if (!folder.empty() && ::access((fs::path(folder) / name).c_str(), X_OK) == 0) return fs::path(folder) / name;
  return {};
}

// A bindfs mount of a fresh folder below `under`, unmounted when the object
// goes. When none can be made, `refused` says why.
class FuseMount {
 public:
  explicit FuseMount(const fs::path& under) : backing_(under / "backing"), at_(under / "mount"), logs_(under / "mounting") {
    fs::create_directories(backing_);
    fs::create_directories(at_);
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
      refused = "no usable /dev/fuse here";
      return;
    }
    ::close(fuse);
    const fs::path bindfs = on_path("bindfs");
    unmount_ = on_path("fusermount3");
    if (unmount_.empty()) unmount_ = on_path("fusermount");
    if (bindfs.empty() || unmount_.empty()) {
      refused = "no bindfs or fusermount here (Debian's bindfs and fuse3)";
      return;
    }
    RunResult r = Child(bindfs, {backing_.string(), at_.string()}, current_environment(), logs_).wait();
    struct statfs st;
    if (r.code != 0 || ::statfs(at_.c_str(), &st) != 0 || st.f_type != kFuseMagic) {
      refused = "bindfs could not mount a folder: " + r.err;
      if (r.code == 0) unmount();
      return;
    }
    mounted_ = true;
  }
  ~FuseMount() {
    if (mounted_) unmount();
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  const fs::path& path() const { return at_; }
  std::optional<std::string> refused;

 private:
  void unmount() {
    RunResult r = Child(unmount_, {"-u", at_.string()}, current_environment(), logs_).wait();
    if (r.code != 0) ADD_FAILURE() << "unmount " << at_ << ": " << r.err;
  }

  fs::path backing_, at_, logs_, unmount_;
  bool mounted_ = false;
};

// More folders than a swap flushes one by one elsewhere, so that it would
// flush them all with one syncfs where that holds.
Tree many_folders() {
  Tree t{{"Thornvale.exe", "#!/bin/sh\nexit 0\n"}, {"Engine/big.pak", random_bytes(3'000'000, 9)}};
  for (int i = 0; i < 80; ++i)
    t["data/set" + std::to_string(i) + "/item.dat"] = random_bytes(2'000 + static_cast<std::size_t>(i), i);
  return t;
}

class Fuse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testing::TempDir;
    server_ = serve_builds(root_->path(), {{"F1", many_folders()}}, "F1");
  }
  static void TearDownTestSuite() {
    server_.reset();
    delete root_;
  }

  static testing::TempDir* root_;
  static std::unique_ptr<Devserver> server_;
  testing::TempDir tmp_;
  CliEnv env_{tmp_ / "data"};
};

testing::TempDir* Fuse::root_ = nullptr;
std::unique_ptr<Devserver> Fuse::server_;

// Each staged file and folder is flushed before the swap journal that names
// them exists, and each game folder that a rename or a new folder changed
// before the index vouches for it: a syncfs there flushes nothing, however many files and
// folders it would spare flushing elsewhere.
TEST_F(Fuse, AnInstallFlushesEachFileAndFolderItReliesOn) {
  FuseMount mount(tmp_ / "fuse");
  if (mount.refused) GTEST_SKIP() << *mount.refused;
  const fs::path game = mount.path() / "game";
  const fs::path log = tmp_ / "sync.log";
  use_sync_probe(env_, log);
  RunResult r = run_cli({"install", "--dir", game.string()}, env_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_tree(game), many_folders());

  const std::string launcher = (game / ".thornvale").string() + "/";
  const fs::path staging = game / ".thornvale" / "staging";
  std::set<std::string> staged{staging.string()};
  for (const auto& [path, content] : many_folders())
    for (fs::path p = staging / path; p != staging; p = p.parent_path()) staged.insert(p.string());
  // The game folders that a rename or a new folder changed since the last
  // flush of them.
  std::set<std::string> unflushed;
  bool journaled = false, indexed = false;
  std::istringstream lines(testing::read_file(log));
  for (std::string kind, a, b; lines >> kind >> a;) {
    if (kind == "rename") lines >> b;
    if (kind == "fsync") {
      staged.erase(a);
      unflushed.erase(a);
    }
    if (kind == "rename" && b == launcher + "swap-journal.json") {
      EXPECT_TRUE(staged.empty()) << staged.size() << " staged files and folders unflushed when the journal was "
                                  << "saved, " << *staged.begin() << " among them";
      journaled = true;
    }
    if (kind == "rename" && b == launcher + "install.json") {
      EXPECT_TRUE(unflushed.empty()) << unflushed.size() << " game folders unflushed when the index was saved, "
                                     << *unflushed.begin() << " among them";
      indexed = true;
      break;
    }
    if (kind == "rename" && !b.starts_with(launcher)) unflushed.insert(fs::path(b).parent_path().string());
    // A folder made in the game is an entry of the one that holds it.
    if (kind == "mkdir" && a.starts_with(game.string() + "/") && !(a + "/").starts_with(launcher))
      unflushed.insert(fs::path(a).parent_path().string());
  }
  EXPECT_TRUE(journaled);
  EXPECT_TRUE(indexed);
}

}  // namespace
}  // namespace tv::e2e
