// Install, update, verify, older builds, roll back, uninstall, launch and the
// prerequisites installer, through tv-launcher-cli against the reference
// server.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "served_suite.h"
#include "support.h"

namespace tv::e2e {
namespace {

const std::string kInstaller = "Engine/Extras/Redist/en-us/UEPrereqSetup_x64.exe";

// The stand-in game: a script that writes what it was started with to the
// file named by TV_GAME_SEEN, then ends.
std::string stub_game(std::string_view build) {
  return "#!/bin/sh\n# " + std::string(build) +
         "\n{ echo \"pid=$$\"; pwd; echo \"args=$#\"; echo \"api=${THORNVALE_API-unset}\";"
         " echo \"channel=${THORNVALE_CHANNEL-unset}\"; echo \"token=${THORNVALE_TOKEN-unset}\";"
         " echo \"token_file=${THORNVALE_TOKEN_FILE-unset}\"; }"
         " > \"$TV_GAME_SEEN.tmp\" && mv \"$TV_GAME_SEEN.tmp\" \"$TV_GAME_SEEN\"\n";
}

Tree build1() {
  return {
      {"Thornvale.exe", stub_game("B1")},
      {kInstaller,
       "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"${TV_PREREQ_LOG:-/dev/null}\"\n"
       "printf '%s\\n' \"${THORNVALE_TOKEN_FILE-unset}\" >> \"${TV_PREREQ_ENV_LOG:-/dev/null}\"\n"
       "exit \"${TV_PREREQ_CODE:-0}\"\n"},
      {"data/world.pak", random_bytes(3'000'000, 1)},
      {"data/textures.pak", random_bytes(1'000'000, 2)},
      {"data/old.dat", random_bytes(200'000, 3)},
      {"config/default.ini", "quality=high\n"},
      {"empty.txt", ""},
  };
}

Tree build2() {
  Tree t = build1();
  t["Thornvale.exe"] = stub_game("B2");
  t["data/world.pak"].replace(1'500'000, 8, "PATCHED!");
  t.erase("data/old.dat");
  t["data/new.dat"] = random_bytes(500'000, 4);
  t["config/default.ini"] = "quality=ultra\n";
  return t;
}

class Install : public ServedSuite<Install> {
 public:
  static std::vector<ServedBuild> builds() { return {{"B1", build1()}, {"B2", build2(), {"B1"}}}; }

 protected:
  void SetUp() override {
    server_->set_faults("{}");
    server_->set_channel("release", "B1");
    server_->clear_requests();
  }

  fs::path game() const { return tmp_ / "game"; }
  RunResult cli(std::vector<std::string> args) {
    args.push_back("--dir");
    args.push_back(game().string());
    return run_cli(args, env_);
  }
  json::Value ok_json(std::vector<std::string> args) {
    RunResult r = cli(std::move(args));
    EXPECT_EQ(r.code, 0) << r.err;
    return parse_json(r.out);
  }
  json::Value saved_settings() const { return parse_json(testing::read_file(tmp_ / "data" / "launcher-settings.json")); }

  CliEnv env_{tmp_ / "data"};
};

TEST_F(Install, CheckInstallCheck) {
  RunResult r = cli({"check"});
  ASSERT_EQ(r.code, 0) << r.err;
  json::Value before = parse_json(r.out);
  EXPECT_TRUE(before.find("installed")->is_null());
  EXPECT_TRUE(before.find("needed")->as_bool());
  EXPECT_EQ(before.find("build")->as_string(), "B1");
  // Sorted keys: build, channel, installed, needed, notes, total_bytes.
  std::vector<std::size_t> at;
  for (const char* k : {"\"build\"", "\"channel\"", "\"installed\"", "\"needed\"", "\"notes\"", "\"total_bytes\""})
    at.push_back(r.out.find(k));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << r.out;

  const auto started = std::chrono::steady_clock::now();
  r = cli({"install"});
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(r.code, 0) << r.err;
  json::Value summary = parse_json(r.out);
  EXPECT_EQ(summary.find("build")->as_string(), "B1");
  EXPECT_EQ(summary.find("changedFiles")->as_number().text, "7");
  EXPECT_TRUE(summary.find("seconds")->is_number());
  EXPECT_EQ(read_tree(game()), build1());
  // At most one line per whole second, and always the "finishing" line last;
  // an install quicker than a second prints only that line.
  auto lines = std::count(r.err.begin(), r.err.end(), '\n');
  EXPECT_GE(lines, 1) << r.err;
  EXPECT_LE(lines, 1 + static_cast<long>(wall)) << r.err;
  std::string_view last(r.err);
  last.remove_suffix(last.ends_with('\n') ? 1 : 0);
  last = last.substr(last.rfind('\n') == std::string_view::npos ? 0 : last.rfind('\n') + 1);
  EXPECT_TRUE(last.starts_with("finishing ")) << r.err;

  json::Value after = ok_json({"check"});
  EXPECT_EQ(after.find("installed")->as_string(), "B1");
  EXPECT_FALSE(after.find("needed")->as_bool());
  EXPECT_EQ(saved_settings().find("installed_build")->as_string(), "B1");
  EXPECT_EQ(saved_settings().find("installed_channel")->as_string(), "release");
  EXPECT_EQ(saved_settings().find("install_dir")->as_string(), game().string());
}

TEST_F(Install, UpdateReusesWhatIsThereAndTakesPatches) {
  ASSERT_EQ(cli({"install"}).code, 0);
  server_->set_channel("release", "B2");
  server_->clear_requests();
  json::Value summary = ok_json({"install"});
  EXPECT_EQ(read_tree(game()), build2());
  EXPECT_EQ(summary.find("build")->as_string(), "B2");
  EXPECT_EQ(summary.find("changedFiles")->as_number().text, "4");
  std::uint64_t downloaded = std::stoull(summary.find("downloadedBytes")->as_number().text);
  EXPECT_LT(downloaded, 1'000'000u) << "most of the update should come from what is installed";
  EXPECT_FALSE(server_->requests("/content/patches/", 1).empty());
  EXPECT_TRUE(ok_json({"check"}).find("installed")->as_string() == "B2");
}

TEST_F(Install, VerifyRepairsDamageThatTheIndexCannotSee) {
  ASSERT_EQ(cli({"install"}).code, 0);
  // Damage one file without changing its size or time, and delete another.
  fs::path world = game() / "data" / "world.pak";
  auto mtime = fs::last_write_time(world);
  {
    std::fstream f(world, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(123'456);
    f.write("XXXX", 4);
  }
  fs::last_write_time(world, mtime);
  fs::remove(game() / "config" / "default.ini");

  json::Value repaired = ok_json({"verify"});
  EXPECT_EQ(repaired.find("changedFiles")->as_number().text, "2");
  EXPECT_EQ(read_tree(game()), build1());

  server_->clear_requests();
  json::Value clean = ok_json({"verify"});
  EXPECT_EQ(clean.find("changedFiles")->as_number().text, "0");
  EXPECT_EQ(clean.find("downloadedBytes")->as_number().text, "0");
  EXPECT_TRUE(server_->requests("/content/chunks/").empty());
}

TEST_F(Install, RequestedOlderBuild) {
  server_->set_channel("release", "B2");
  json::Value summary = ok_json({"install", "--build", "B1"});
  EXPECT_EQ(summary.find("build")->as_string(), "B1");
  EXPECT_EQ(read_tree(game()), build1());
  EXPECT_EQ(saved_settings().find("installed_build")->as_string(), "B1");
  json::Value check = ok_json({"check"});
  EXPECT_EQ(check.find("build")->as_string(), "B2");
  EXPECT_EQ(check.find("installed")->as_string(), "B1");
  EXPECT_TRUE(check.find("needed")->as_bool());

  json::Value verified = ok_json({"verify", "--build", "B1"});
  EXPECT_EQ(verified.find("build")->as_string(), "B1");
  EXPECT_EQ(verified.find("changedFiles")->as_number().text, "0");
}

TEST_F(Install, RollbackBringsBackWhatTheLastUpdateReplaced) {
  ASSERT_EQ(cli({"install"}).code, 0);
  server_->set_channel("release", "B2");
  ASSERT_EQ(cli({"install"}).code, 0);

  RunResult r = cli({"rollback"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  Tree expected = build1();
  expected["data/new.dat"] = build2()["data/new.dat"];  // added by the update, nothing to go back to
  EXPECT_EQ(read_tree(game()), expected);
  // The launcher knows which build it went back to.
  json::Value check = ok_json({"check"});
  EXPECT_EQ(check.find("installed")->as_string(), "B1");
  EXPECT_TRUE(check.find("needed")->as_bool());

  r = cli({"rollback"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: there is no earlier build to go back to\n");

  // Updating again reuses the file the newer build had added, unread; an
  // uninstall removes the earlier build and that file with it.
  json::Value again = ok_json({"install"});
  EXPECT_EQ(read_tree(game()), build2());
  EXPECT_EQ(again.find("changedFiles")->as_number().text, "3");
  ASSERT_EQ(cli({"rollback"}).code, 0);
  testing::write_file(game() / "Saved" / "slot1.sav", "my save");
  r = cli({"uninstall"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_tree(game()), (Tree{{"Saved/slot1.sav", "my save"}}));
}

// Power loss, not only a crash: the renames of a swap and of a roll back
// reach the disk, each game folder they changed flushed on its own or with
// its whole file system, before the install index that vouches for them is
// renamed into place.
TEST_F(Install, TheMovedFilesReachTheDiskBeforeTheIndex) {
  const fs::path log = tmp_ / "sync.log";
  use_sync_probe(env_, log);
  ASSERT_EQ(cli({"install"}).code, 0);
  server_->set_channel("release", "B2");

  const std::string launcher = (game() / ".thornvale").string() + "/";
  const std::string index = launcher + "install.json";
  for (const char* command : {"install", "rollback"}) {
    SCOPED_TRACE(command);
    fs::remove(log);
    RunResult r = cli({command});
    ASSERT_EQ(r.code, 0) << r.err;
    // The game folders that a rename changed since the last flush of them.
    std::set<std::string> unflushed;
    bool indexed = false;
    std::istringstream lines(testing::read_file(log));
    for (std::string kind, a, b; lines >> kind >> a;) {
      if (kind == "rename") lines >> b;
      if (kind == "rename" && b == index) {
        EXPECT_EQ(unflushed, std::set<std::string>{}) << "unflushed when the index was saved";
        indexed = true;
        break;
      }
      if (kind == "rename" && !b.starts_with(launcher)) unflushed.insert(fs::path(b).parent_path().string());
      if (kind == "fsync") unflushed.erase(a);
      if (kind == "syncfs" && (a + "/").starts_with(game().string() + "/")) unflushed.clear();
    }
    EXPECT_TRUE(indexed);
  }
}

// An update cut short (here its journal, planted with nothing left to move)
// leaves the folder neither build: check says an install is needed without
// finishing anything, and launch finishes it before the game starts.
TEST_F(Install, CheckReportsAnUnfinishedUpdateAndLaunchFinishesIt) {
  ASSERT_EQ(cli({"install"}).code, 0);
  const fs::path journal = game() / ".thornvale" / "swap-journal.json";
  testing::write_file(journal, "{\"build\":\"B1\",\"replace\":[],\"remove\":[],\"index\":" +
                                   testing::read_file(game() / ".thornvale" / "install.json") + "}");
  json::Value check = ok_json({"check"});
  EXPECT_EQ(check.find("installed")->as_string(), "B1");
  EXPECT_TRUE(check.find("needed")->as_bool());
  EXPECT_TRUE(fs::exists(journal));

  const fs::path seen = tmp_ / "seen";
  env_.set("TV_GAME_SEEN", seen.string());
  RunResult r = cli({"launch"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(ok_json({"check"}).find("needed")->as_bool());
}

// A folder of the game that the player moved to another drive and linked in
// its place: the update stops before anything moves, naming the folder, and
// the installed build stays whole and installed.
TEST_F(Install, ALinkedFolderOnAnotherDriveStopsTheUpdateBeforeAnythingMoves) {
  fs::path other = "/dev/shm/tv-e2e-" + std::to_string(::getpid());
  struct stat here, there;
  fs::create_directories(other);
  if (::stat(tmp_.path().c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
    fs::remove_all(other);
    GTEST_SKIP() << "no second file system here";
  }
  ASSERT_EQ(cli({"install"}).code, 0);
  fs::copy(game() / "data", other / "data", fs::copy_options::recursive);
  fs::remove_all(game() / "data");
  fs::create_directory_symlink(other / "data", game() / "data");

  server_->set_channel("release", "B2");
  RunResult r = cli({"install"});
  fs::path data = game() / "data";
  Tree now = read_tree(game());
  for (const auto& [path, content] : read_tree(other)) now[path] = content;
  fs::remove_all(other);

  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: the folder " + data.string() + " is on another drive than the launcher's folder " +
                       (game() / ".thornvale").string() +
                       ", and game files cannot be moved between drives: move that folder back into the game "
                       "folder (or the whole game folder to that drive), then try again\n");
  EXPECT_EQ(now, build1());
  EXPECT_FALSE(fs::exists(game() / ".thornvale" / "swap-journal.json"));
  fs::remove(game() / "data");
  EXPECT_EQ(ok_json({"check"}).find("installed")->as_string(), "B1");
}

// A file of the game that cannot be deleted: the player is told, the build
// no longer reads as installed (some of its files are gone), and the
// uninstall is finished once the file can go.
TEST_F(Install, UninstallThatCannotDeleteAFileSaysSo) {
  ASSERT_EQ(cli({"install"}).code, 0);
  if (std::system(("chattr +i " + (game() / "config").string() + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no immutable files here";
  RunResult r = cli({"uninstall"});
  EXPECT_EQ(std::system(("chattr -i " + (game() / "config").string()).c_str()), 0);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: delete " + (game() / "config" / "default.ini").string() + ": " + std::strerror(EPERM) +
                       "; close whatever uses the game and uninstall again\n");
  EXPECT_EQ(read_tree(game()), (Tree{{"config/default.ini", "quality=high\n"}}));
  json::Value check = ok_json({"check"});
  EXPECT_TRUE(check.find("installed")->is_null());
  EXPECT_TRUE(check.find("needed")->as_bool());

  ASSERT_EQ(cli({"uninstall"}).code, 0);
  EXPECT_EQ(read_tree(game()), Tree{});
  EXPECT_FALSE(fs::exists(game() / ".thornvale"));
}

// An uninstall killed at an exact deletion (the first game file, the fourth,
// the first of the launcher folder's own): nothing reads the build as
// installed, and whichever command comes next finishes the uninstall before
// it does anything else, keeping the player's save.
TEST_F(Install, AnUninstallKilledAtADeletionIsFinishedByTheNextCommand) {
  ASSERT_EQ(cli({"install"}).code, 0);
  server_->set_channel("release", "B2");
  ASSERT_EQ(cli({"install"}).code, 0);
  testing::write_file(game() / "Saved" / "slot1.sav", "my save");
  const fs::path prepared = tmp_ / "prepared";
  ASSERT_EQ(std::system(("cp -a " + game().string() + " " + prepared.string()).c_str()), 0);
  const Tree save{{"Saved/slot1.sav", "my save"}};
  Tree installed = build2();
  installed.insert(save.begin(), save.end());

  struct Next {
    const char* command;
    int code;
    std::string err;  // what stderr ends with
    Tree tree;
  };
  const Next nexts[] = {
      {"check", 0, "", {}},
      {"launch", 1, "Error: Thornvale isn't installed in " + game().string() + "\n", save},
      {"rollback", 1, "Error: there is no earlier build to go back to\n", save},
      {"install", 0, "", installed},
      {"verify", 0, "", installed},
      {"uninstall", 0, "", save},
  };
  const std::size_t game_files = build2().size();
  for (std::size_t at : {std::size_t{0}, std::size_t{3}, game_files})
    for (const Next& next : nexts) {
      SCOPED_TRACE(std::string(next.command) + " after an uninstall killed at deletion " + std::to_string(at));
      fs::remove_all(game());
      ASSERT_EQ(std::system(("cp -a " + prepared.string() + " " + game().string()).c_str()), 0);

      CliEnv killed = env_;
      use_sync_probe(killed, tmp_ / "sync.log");
      killed.set("TV_KILL_UNDER", game().string());
      killed.set("TV_KILL_AT_DELETE", std::to_string(at));
      RunResult cut = run_cli({"uninstall", "--dir", game().string()}, killed);
      ASSERT_NE(cut.code, 0) << "not killed";

      RunResult r = cli({next.command});
      EXPECT_EQ(r.code, next.code) << r.err;
      EXPECT_TRUE(r.err.ends_with(next.err)) << r.err;
      if (std::string_view(next.command) == "check") {
        json::Value check = parse_json(r.out);
        EXPECT_TRUE(check.find("installed")->is_null()) << r.out;
        EXPECT_TRUE(check.find("needed")->as_bool());
        continue;
      }
      EXPECT_EQ(differences(read_tree(game()), next.tree), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(game() / ".thornvale" / "uninstall-journal.json"));
      json::Value check = ok_json({"check"});
      if (next.tree == installed)
        EXPECT_EQ(check.find("installed")->as_string(), "B2");
      else
        EXPECT_TRUE(check.find("installed")->is_null());
    }
}

// One launcher at a time works on a game folder: the others are told so at
// once, and a lock that a launcher held goes with its process.
TEST_F(Install, ASecondLauncherOnTheFolderIsTurnedAway) {
  ASSERT_EQ(cli({"install"}).code, 0);
  server_->set_channel("release", "B2");
  ASSERT_EQ(cli({"install"}).code, 0);

  const std::string busy = "Error: another launcher is working on the game in " + game().string() +
                           ": wait for it to finish, then try again\n";
  {
    // A process that holds the game folder's lock until it is killed (its
    // command does not inherit the lock).
    Child holder("/usr/bin/flock", {"-o", (game() / ".thornvale" / "lock").string(), "sleep", "30"}, env_.block,
                 tmp_ / "holder");
    std::this_thread::sleep_for(300ms);
    const Tree before = read_tree(game());
    for (std::string command : {"install", "verify", "rollback", "uninstall"}) {
      SCOPED_TRACE(command);
      RunResult r = cli({command});
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, busy);
    }
    EXPECT_EQ(read_tree(game()), before);
    holder.kill(SIGKILL);
    holder.wait();
  }
  ASSERT_EQ(cli({"uninstall"}).code, 0);

  // Two consoles at once: one installs, the other is turned away and changes
  // nothing; the folder holds the build its index names.
  fs::path settings = tmp_ / "data" / "launcher-settings.json";
  testing::write_file(settings, R"({"bandwidth_limit": 1000000})");  // the install takes about 4 s
  Child first(cli_program(), {"install", "--dir", game().string()}, env_.block, tmp_ / "first");
  for (int i = 0; i < 1000 && !fs::exists(game() / ".thornvale" / "chunks"); ++i) std::this_thread::sleep_for(5ms);
  RunResult second = cli({"install"});
  RunResult done = first.wait();
  ASSERT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, busy);
  EXPECT_EQ(read_tree(game()), build2());
  EXPECT_EQ(ok_json({"check"}).find("installed")->as_string(), "B2");
}

TEST_F(Install, UninstallKeepsTheSavesAndTheSettings) {
  ASSERT_EQ(cli({"install"}).code, 0);
  testing::write_file(game() / "Saved" / "slot1.sav", "my save");
  RunResult r = cli({"uninstall"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_tree(game()), (Tree{{"Saved/slot1.sav", "my save"}}));
  EXPECT_FALSE(fs::exists(game() / ".thornvale"));
  EXPECT_FALSE(fs::exists(game() / "data"));
  EXPECT_TRUE(ok_json({"check"}).find("installed")->is_null());
  EXPECT_EQ(saved_settings().find("installed_build")->as_string(), "B1");
}

std::string wait_for_file(const fs::path& p) {
  for (int i = 0; i < 2000 && !fs::exists(p); ++i) std::this_thread::sleep_for(5ms);
  return fs::exists(p) ? testing::read_file(p) : "";
}

TEST_F(Install, LaunchStartsTheInstalledGameWithServerChannelAndToken) {
  // The installed stand-in game is a script: the install made it executable.
  ASSERT_EQ(cli({"install"}).code, 0);
  fs::path exe = game() / "Thornvale.exe";
  env_.set("TV_GAME_SEEN", (tmp_ / "seen").string());
  testing::write_file(tmp_ / "token", std::string(kAccountToken));

  RunResult r = cli({"launch", "--token-file", (tmp_ / "token").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("Started pid ")) << r.out;
  std::string pid = r.out.substr(12, r.out.size() - 13);
  EXPECT_EQ(wait_for_file(tmp_ / "seen"), "pid=" + pid + "\n" + exe.parent_path().string() +
                                              "\nargs=0\napi=" + server_->base() + "\nchannel=release\ntoken=" +
                                              std::string(kAccountToken) + "\ntoken_file=" +
                                              (tmp_ / "token").string() + "\n");

  // Signed out, an inherited token never reaches the game; staging has its own server.
  fs::remove(tmp_ / "seen");
  env_.set("THORNVALE_TOKEN", "leaked");
  r = cli({"launch", "--staging", "--channel", "beta"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string seen = wait_for_file(tmp_ / "seen");
  EXPECT_NE(seen.find("\napi=" + server_->staging_base() + "\nchannel=beta\ntoken=unset\ntoken_file=unset\n"),
            std::string::npos)
      << seen;
}

TEST_F(Install, LaunchWithoutAGame) {
  RunResult r = cli({"launch"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Thornvale isn't installed in " + game().string() + "\n");
}

TEST_F(Install, PrerequisitesRunAfterInstallsUntilOneSucceeds) {
  fs::path log = tmp_ / "prereq.log";
  env_.set("TV_PREREQ_LOG", log.string());
  auto lines = [&] { return fs::exists(log) ? testing::read_file(log) : std::string(); };
  // The installed installer script runs after the install itself; a failed
  // run is ignored like any other outcome and tried again after the next.
  env_.set("TV_PREREQ_CODE", "1");
  ASSERT_EQ(cli({"install"}).code, 0);
  EXPECT_EQ(lines(), "/quiet /norestart\n");
  EXPECT_FALSE(fs::exists(game() / ".prereqs-done"));
  env_.set("TV_PREREQ_CODE", "2");
  ASSERT_EQ(cli({"verify"}).code, 0);
  EXPECT_FALSE(fs::exists(game() / ".prereqs-done"));
  EXPECT_EQ(lines(), "/quiet /norestart\n/quiet /norestart\n");
  env_.set("TV_PREREQ_CODE", "0");
  ASSERT_EQ(cli({"verify"}).code, 0);
  EXPECT_EQ(testing::read_file(game() / ".prereqs-done"), "ok");
  ASSERT_EQ(cli({"verify"}).code, 0);
  EXPECT_EQ(lines(), "/quiet /norestart\n/quiet /norestart\n/quiet /norestart\n");
}

// The token file named on the command line is where the started programs
// read the account token too.
TEST_F(Install, TokenFileReachesThePrerequisitesInstaller) {
  fs::path log = tmp_ / "prereq-env.log";
  env_.set("TV_PREREQ_ENV_LOG", log.string());
  testing::write_file(tmp_ / "token", std::string(kAccountToken));
  ASSERT_EQ(cli({"install", "--token-file", (tmp_ / "token").string()}).code, 0);
  EXPECT_EQ(testing::read_file(log), (tmp_ / "token").string() + "\n");
}

TEST_F(Install, EachFailureEndsWithItsReportAndExitCode1) {
  struct Case {
    std::string name;
    std::string faults;
    std::vector<std::string> args;
    std::string report;
    std::optional<std::string> free_space;
  };
  const Case cases[] = {
      {"unknown channel", "{}", {"install", "--channel", "nope"}, "No such channel."},
      {"check of an unknown channel", "{}", {"check", "--channel", "nope"}, "No such channel."},
      {"download token refused", R"({"tokensAlwaysExpire": true})", {"install"}, "the download token expired"},
      {"manifest altered on the way",
       R"({"rules": [{"path": "/content/manifests/B1.json", "corrupt": true}]})",
       {"install"},
       "the build manifest did not match what the server announced"},
      {"no such build", "{}", {"install", "--build", "NOPE"},
       "download " + server_->base() + "/content/manifests/NOPE.json failed: HTTP 404 Not Found"},
      {"not enough space", "{}", {"install"}, "not enough free space on " + game().string() + " (need about 1 GB)",
       "1000"},
      {"nothing to roll back to", "{}", {"rollback"}, "there is no earlier build to go back to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set_faults(c.faults);
    env_.set("THORNVALE_TEST_FREE_SPACE", c.free_space);
    RunResult r = cli(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.report + "\n");
    EXPECT_FALSE(fs::exists(game()));
    EXPECT_FALSE(fs::exists(tmp_ / "data" / "launcher-settings.json"));
  }
}

}  // namespace
}  // namespace tv::e2e
