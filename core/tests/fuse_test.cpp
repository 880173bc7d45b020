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

#include "served_suite.h"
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

// The same without the folder "data/set7", which a roll back makes again.
Tree fewer_folders() {
  Tree t = many_folders();
  t.erase("data/set7/item.dat");
  return t;
}

// What the sync probe's log of one command says was not yet on the disk
// when the command renamed the journal `journal` and then the index into
// place: the staged files and folders of `staged_tree` (none to check when
// it is empty), and the game folders that a rename or a new folder changed.
struct Unflushed {
  std::set<std::string> staged, folders;
  bool journaled = false, indexed = false;
};

Unflushed read_flushes(const fs::path& log, const fs::path& game, const std::string& journal, const Tree& staged_tree) {
  const std::string launcher = (game / ".thornvale").string() + "/";
  const fs::path staging = game / ".thornvale" / "staging";
  Unflushed out;
  std::set<std::string> staged;
  if (!staged_tree.empty()) staged.insert(staging.string());
  for (const auto& [path, content] : staged_tree)
    for (fs::path p = staging / path; p != staging; p = p.parent_path()) staged.insert(p.string());
  std::set<std::string> changed;  // since the last flush of each
  std::istringstream lines(testing::read_file(log));
  for (std::string kind, a, b; lines >> kind >> a;) {
    if (kind == "rename") lines >> b;
    if (kind == "fsync") {
      staged.erase(a);
      changed.erase(a);
    }
    if (kind == "rename" && b == launcher + journal) {
      out.staged = staged;
      out.journaled = true;
    }
    if (kind == "rename" && b == launcher + "install.json") {
      out.folders = changed;
      out.indexed = true;
      break;
    }
    if (kind == "rename" && !b.starts_with(launcher)) changed.insert(fs::path(b).parent_path().string());
    // A folder made in the game is an entry of the one that holds it.
    if (kind == "mkdir" && a.starts_with(game.string() + "/") && !(a + "/").starts_with(launcher))
      changed.insert(fs::path(a).parent_path().string());
  }
  return out;
}

void expect_flushed(const Unflushed& u) {
  EXPECT_TRUE(u.journaled);
  EXPECT_TRUE(u.indexed);
  EXPECT_TRUE(u.staged.empty()) << u.staged.size() << " staged files and folders unflushed when the journal was "
                                << "saved, " << *u.staged.begin() << " among them";
  EXPECT_TRUE(u.folders.empty()) << u.folders.size() << " game folders unflushed when the index was saved, "
                                 << *u.folders.begin() << " among them";
}

class Fuse : public ServedSuite<Fuse> {
 public:
  static std::vector<ServedBuild> builds() { return {{"F1", many_folders()}, {"F2", fewer_folders()}}; }

 protected:
  CliEnv env_{tmp_ / "data"};
};

// Each staged file and folder is flushed before the swap journal that names
// them exists, and each game folder that a rename or a new folder changed
// before the index vouches for it: a syncfs there flushes nothing, however
// many files and folders it would spare flushing elsewhere.
TEST_F(Fuse, AnInstallFlushesEachFileAndFolderItReliesOn) {
  FuseMount mount(tmp_ / "fuse");
  if (mount.refused) GTEST_SKIP() << *mount.refused;
  server_->set_channel("release", "F1");
  const fs::path game = mount.path() / "game";
  const fs::path log = tmp_ / "sync.log";
  use_sync_probe(env_, log);
  RunResult r = run_cli({"install", "--dir", game.string()}, env_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_tree(game), many_folders());
  expect_flushed(read_flushes(log, game, "swap-journal.json", many_folders()));
}

// A roll back that makes a folder again, which the newer build had removed.
TEST_F(Fuse, ARollBackFlushesTheFoldersItMakes) {
  FuseMount mount(tmp_ / "fuse");
  if (mount.refused) GTEST_SKIP() << *mount.refused;
  const fs::path game = mount.path() / "game";
  server_->set_channel("release", "F1");
  ASSERT_EQ(run_cli({"install", "--dir", game.string()}, env_).code, 0);
  server_->set_channel("release", "F2");
  ASSERT_EQ(run_cli({"install", "--dir", game.string()}, env_).code, 0);
  // The update leaves the emptied folder; a player's tidying removes it.
  ASSERT_TRUE(fs::remove(game / "data" / "set7"));

  const fs::path log = tmp_ / "sync.log";
  use_sync_probe(env_, log);
  RunResult r = run_cli({"rollback", "--dir", game.string()}, env_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_tree(game), many_folders());
  expect_flushed(read_flushes(log, game, "rollback-journal.json", {}));
}

}  // namespace
}  // namespace tv::e2e
