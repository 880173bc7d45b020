// The Windows console program under Wine against the reference server on
// free loopback ports: status, install, an update with reuse and a patch,
// verify repairing damage, roll back, uninstall, the prerequisites installer
// and launching the game, with a Windows stand-in program as game and
// installer; and what players' Windows folders hold: names that differ only
// in case, files that another program holds open, paths past 260 characters.
// A Linux program: the Windows build's ctest runs it with the Windows
// programs' paths in TV_CLI_EXE and TV_STANDIN_EXE.
#include <cctype>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"

namespace tv::e2e {
namespace {

const std::string kInstaller = "Engine/Extras/Redist/en-us/UEPrereqSetup_x64.exe";
const std::string kGame = "Thornvale/Binaries/Win64/Thornvale.exe";

fs::path env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v) throw std::runtime_error(std::string(name) + " is not set; run the test through the Windows build's ctest");
  return v;
}

// The Windows name of a Linux path under Wine's default drive mapping.
std::string win(const fs::path& p) {
  std::string s = "Z:" + fs::absolute(p).string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// The tree with its paths as Windows compares them (ASCII names only here):
// Wine keeps the old spelling of a file that was only renamed in case.
Tree names_folded(const Tree& tree) {
  Tree out;
  for (const auto& [path, content] : tree) {
    std::string folded = path;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace(std::move(folded), content);
  }
  return out;
}

class Wine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testing::TempDir;
    const std::string standin = testing::read_file(env_path("TV_STANDIN_EXE"));
    Tree b1 = {
        {kGame, standin},
        {kInstaller, standin},
        {"data/world.pak", random_bytes(3'000'000, 1)},
        {"data/old.dat", random_bytes(200'000, 3)},
        {"config/default.ini", "quality=high\r\n"},
        {"Saved/readme.txt", ""},
    };
    Tree b2 = b1;
    b2["data/world.pak"].replace(1'500'000, 8, "PATCHED!");
    b2.erase("data/old.dat");
    b2["data/new.dat"] = random_bytes(500'000, 4);
    build1_ = new Tree(b1);
    build2_ = new Tree(b2);
    fs::path store = root_->path() / "store";
    write_tree(root_->path() / "b1", b1);
    write_tree(root_->path() / "b2", b2);
    make_build(root_->path() / "b1", store, "B1");
    make_build(root_->path() / "b2", store, "B2", {"B1"});

    // A pak renamed only in case, first with the same bytes, then with new
    // ones; and a build whose two paths name one file on Windows.
    const std::string pak = random_bytes(700'000, 5);
    Tree k1 = {{"Content/Paks/Pak0.pak", pak}, {"Content/Paks/Pak1.pak", random_bytes(90'000, 6)}};
    Tree k2 = {{"Content/Paks/pak0.pak", pak}, {"Content/Paks/Pak1.pak", k1.at("Content/Paks/Pak1.pak")}};
    Tree k3 = k2;
    k3.erase("Content/Paks/pak0.pak");
    k3["Content/Paks/PAK0.pak"] = random_bytes(700'000, 7);
    cases_ = new std::map<std::string, Tree>{{"K1", k1}, {"K2", k2}, {"K3", k3}};
    Tree collide = {{"Data/Sound.pak", random_bytes(50'000, 8)}, {"data/sound.pak", random_bytes(50'000, 9)}};
    for (const auto& [build, tree] : *cases_) write_tree(root_->path() / build, tree);
    write_tree(root_->path() / "X1", collide);
    make_build(root_->path() / "K1", store, "K1");
    make_build(root_->path() / "K2", store, "K2", {"K1"});
    make_build(root_->path() / "K3", store, "K3", {"K2"});
    make_build(root_->path() / "X1", store, "X1");
    server_ = new Devserver(root_->path() / "server", server_config(store, "B1"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete build1_;
    delete build2_;
    delete cases_;
    delete root_;
  }

  void SetUp() override {
    server_->set_faults("{}");
    server_->set_channel("release", "B1");
    server_->clear_requests();
    env_.set("THORNVALE_DATA_DIR", win(tmp_ / "data"));
    env_.set("TV_STANDIN_LOG", win(tmp_ / "standin.log"));
  }

  fs::path game() const { return game_.empty() ? tmp_ / "game" : game_; }

  RunResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), env_path("TV_CLI_EXE").string());
    args.push_back("--dir");
    args.push_back(win(game()));
    static int counter = 0;
    Child c(env_path("TV_WINE_RUN"), args, env_.block, tmp_ / ("run-" + std::to_string(counter++)));
    RunResult r = c.wait(180s);
    // The C runtime writes the line ends of Windows text.
    for (std::string* s : {&r.out, &r.err}) std::erase(*s, '\r');
    return r;
  }
  json::Value ok_json(std::vector<std::string> args) {
    RunResult r = cli(std::move(args));
    EXPECT_EQ(r.code, 0) << r.err;
    return parse_json(r.out);
  }
  std::vector<testing::StandinRun> runs() const { return testing::read_standin_log(tmp_ / "standin.log"); }
  // The build that the install index names, as `check` reports it.
  std::string installed_build() {
    const json::Value check = ok_json({"check"});
    return check.find("installed")->is_null() ? "(none)" : check.find("installed")->as_string();
  }

  // Install, an update with reuse and a patch, roll back, install again,
  // verify repairing damage, uninstall keeping the player's saves. Without
  // `programs_start`, the prerequisites installer is not asked to have run:
  // Wine starts no program whose path passes 260 characters.
  void install_update_verify_rollback_uninstall(bool programs_start = true);

  static testing::TempDir* root_;
  static Devserver* server_;
  static Tree* build1_;
  static Tree* build2_;
  static std::map<std::string, Tree>* cases_;
  testing::TempDir tmp_;
  fs::path game_;  // the game folder when not the usual one
  CliEnv env_{tmp_ / "data"};
};

testing::TempDir* Wine::root_ = nullptr;
Devserver* Wine::server_ = nullptr;
Tree* Wine::build1_ = nullptr;
Tree* Wine::build2_ = nullptr;
std::map<std::string, Tree>* Wine::cases_ = nullptr;

TEST_F(Wine, Status) {
  // Signed out, the server refuses the status request: null, never a failure.
  json::Value status = ok_json({"status"});
  EXPECT_TRUE(status.find("server")->is_null());
  EXPECT_FALSE(status.find("signedIn")->as_bool());

  testing::write_file(tmp_ / "token", std::string(kAccountToken) + "\r\n");
  status = ok_json({"status", "--token-file", win(tmp_ / "token")});
  EXPECT_TRUE(status.find("signedIn")->as_bool());
  EXPECT_EQ(status.find("server")->find("account")->find("displayName")->as_string(), "Player One");
}

void Wine::install_update_verify_rollback_uninstall(bool programs_start) {
  // Install, and the prerequisites installer that asks for a restart.
  env_.set("TV_STANDIN_EXIT", "3010");
  json::Value summary = ok_json({"install"});
  EXPECT_EQ(summary.find("build")->as_string(), "B1");
  EXPECT_EQ(differences(read_tree(game()), *build1_), std::vector<std::string>{});
  if (programs_start) {
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0].args, (std::vector<std::string>{"/quiet", "/norestart"}));
    EXPECT_EQ(testing::read_file(game() / ".prereqs-done"), "ok");
  }
  json::Value settings = parse_json(testing::read_file(tmp_ / "data" / "launcher-settings.json"));
  EXPECT_EQ(settings.find("install_dir")->as_string(), win(game()));
  EXPECT_EQ(settings.find("installed_build")->as_string(), "B1");
  env_.set("TV_STANDIN_EXIT", std::nullopt);

  // The update reuses what is installed and takes the patch.
  server_->set_channel("release", "B2");
  server_->clear_requests();
  summary = ok_json({"install"});
  EXPECT_EQ(differences(read_tree(game()), *build2_), std::vector<std::string>{});
  EXPECT_LT(std::stoull(summary.find("downloadedBytes")->as_number().text), 1'000'000u);
  EXPECT_FALSE(server_->requests("/content/patches/").empty());
  if (programs_start) {
    EXPECT_EQ(runs().size(), 1u) << "the marker keeps the installer from running again";
  }
  EXPECT_EQ(installed_build(), "B2");

  // Roll back what the update replaced; the earlier build is the installed one.
  RunResult r = cli({"rollback"});
  ASSERT_EQ(r.code, 0) << r.err;
  Tree rolled_back = *build1_;
  rolled_back["data/new.dat"] = build2_->at("data/new.dat");  // added by the update, nothing to go back to
  EXPECT_EQ(differences(read_tree(game()), rolled_back), std::vector<std::string>{});
  EXPECT_EQ(installed_build(), "B1");

  // Installed again (the rolled-back old.dat, a file of B1, goes again),
  // damage that size and time do not show, and a missing file.
  ASSERT_EQ(cli({"install"}).code, 0);
  const Tree& kept = *build2_;
  std::string damaged = build2_->at("data/world.pak");
  damaged.replace(123'456, 4, "XXXX");
  testing::rewrite_keeping_time(game() / "data" / "world.pak", damaged);
  fs::remove(game() / "config" / "default.ini");
  EXPECT_EQ(ok_json({"verify"}).find("changedFiles")->as_number().text, "2");
  EXPECT_EQ(differences(read_tree(game()), kept), std::vector<std::string>{});

  testing::write_file(game() / "Saved" / "slot1.sav", "my save");
  r = cli({"uninstall"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(differences(read_tree(game()), (Tree{{"Saved/slot1.sav", "my save"}})), std::vector<std::string>{});
}

TEST_F(Wine, InstallUpdateVerifyRollbackUninstall) { install_update_verify_rollback_uninstall(); }

TEST_F(Wine, InAFolderPastTheOldPathLimit) {
  // A player's library folder and the game's own folders: the game folder
  // alone passes 260 characters, its deepest files more than 300.
  game_ = tmp_ / "Games" / "Steam Library" / "steamapps" / "common";
  for (char piece = 'a'; win(game_).size() < 318; ++piece) game_ /= std::string(40, piece);
  ASSERT_GE(win(game_).size(), 318u);
  install_update_verify_rollback_uninstall(false);
  EXPECT_EQ(installed_build(), "(none)");
}

TEST_F(Wine, ARenameOnlyInCaseKeepsTheFile) {
  const auto& builds = *cases_;
  server_->set_channel("release", "K1");
  ASSERT_EQ(cli({"install"}).code, 0);
  EXPECT_EQ(differences(read_tree(game()), builds.at("K1")), std::vector<std::string>{});

  // Pak0.pak becomes pak0.pak with the same bytes: one file on Windows,
  // kept as it is. Then PAK0.pak with new bytes: the old one goes aside.
  for (const std::string build : {"K2", "K3"}) {
    SCOPED_TRACE(build);
    server_->set_channel("release", build);
    ASSERT_EQ(ok_json({"install"}).find("build")->as_string(), build);
    EXPECT_EQ(differences(names_folded(read_tree(game())), names_folded(builds.at(build))),
              std::vector<std::string>{});
    const json::Value check = ok_json({"check"});
    EXPECT_EQ(check.find("installed")->as_string(), build);
    EXPECT_FALSE(check.find("needed")->as_bool());
    EXPECT_EQ(ok_json({"verify"}).find("changedFiles")->as_number().text, "0") << "nothing was lost";
  }
  // The new bytes came in under the new build's name.
  EXPECT_EQ(differences(read_tree(game()), builds.at("K3")), std::vector<std::string>{});

  // Back to the build with the earlier bytes, which verify then finds intact.
  RunResult r = cli({"rollback"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(differences(names_folded(read_tree(game())), names_folded(builds.at("K2"))), std::vector<std::string>{});
  EXPECT_EQ(installed_build(), "K2");
  server_->set_channel("release", "K2");
  EXPECT_EQ(ok_json({"verify"}).find("changedFiles")->as_number().text, "0");
}

TEST_F(Wine, PathsThatNameOneFileAreRefusedBeforeAnyFetch) {
  server_->set_channel("release", "X1");
  RunResult r = cli({"install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Data/Sound.pak and data/sound.pak"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ignores the case"), std::string::npos) << r.err;
  EXPECT_TRUE(server_->requests("/content/chunks/").empty());
  EXPECT_FALSE(fs::exists(game() / ".thornvale")) << "nothing is written";
  EXPECT_EQ(differences(read_tree(game()), Tree{}), std::vector<std::string>{});
}

TEST_F(Wine, AFileHeldOpenFailsTheUpdateRollBackAndUninstallBeforeAnythingMoves) {
  ASSERT_EQ(cli({"install"}).code, 0);
  server_->set_channel("release", "B2");
  const fs::path journal = game() / ".thornvale" / "swap-journal.json";

  // The running game shares its pak for reading only; a scanner shares the
  // file that the update removes with nobody.
  struct Held {
    std::string path;
    std::string sharing;
  };
  const fs::path ready = tmp_ / "held";
  auto hold = [&](const fs::path& file, const std::string& sharing) {
    std::optional<Child> holder;
    holder.emplace(env_path("TV_WINE_RUN"),
                   std::vector<std::string>{env_path("TV_HOLDER_EXE").string(), win(file), sharing, win(ready)},
                   env_.block, tmp_ / "holder");
    for (auto until = std::chrono::steady_clock::now() + 60s; !fs::exists(ready);) {
      EXPECT_TRUE(holder->running()) << "the holder ended";
      EXPECT_LT(std::chrono::steady_clock::now(), until) << "the holder did not open the file";
      if (!holder->running() || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(20ms);
    }
    return holder;
  };
  for (const Held& held : {Held{"data/world.pak", "read"}, Held{"data/old.dat", "none"}}) {
    SCOPED_TRACE(held.path + " shared: " + held.sharing);
    const fs::path file = game() / held.path;
    std::optional<Child> holder = hold(file, held.sharing);

    RunResult r = cli({"install"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(win(file) + " is held open by another program, perhaps the game"), std::string::npos)
        << r.err;
    EXPECT_EQ(differences(read_tree(game()), *build1_), std::vector<std::string>{}) << "the game is one build";
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(installed_build(), "B1");

    fs::remove(ready);
    EXPECT_EQ(holder->wait(60s).code, 0);
  }

  // Once free, the update goes through.
  ASSERT_EQ(ok_json({"install"}).find("build")->as_string(), "B2");
  EXPECT_EQ(differences(read_tree(game()), *build2_), std::vector<std::string>{});

  // A roll back that would put the earlier pak back while the game runs
  // stops before anything moves, too.
  std::optional<Child> holder = hold(game() / "data" / "world.pak", "read");
  RunResult r = cli({"rollback"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(win(game() / "data" / "world.pak") + " is held open by another program"), std::string::npos)
      << r.err;
  EXPECT_EQ(differences(read_tree(game()), *build2_), std::vector<std::string>{});
  EXPECT_EQ(installed_build(), "B2");
  fs::remove(ready);
  EXPECT_EQ(holder->wait(60s).code, 0);
  r = cli({"rollback"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(installed_build(), "B1");

  // An uninstall while the game holds its pak deletes nothing, names the
  // file, and the build stays installed; once the file is free, it goes.
  ASSERT_EQ(cli({"install"}).code, 0);
  std::optional<Child> playing = hold(game() / "data" / "world.pak", "read");
  r = cli({"uninstall"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(win(game() / "data" / "world.pak") + " is held open by another program"), std::string::npos)
      << r.err;
  EXPECT_EQ(differences(read_tree(game()), *build2_), std::vector<std::string>{});
  EXPECT_EQ(installed_build(), "B2");
  EXPECT_FALSE(fs::exists(game() / ".thornvale" / "uninstall-journal.json"));
  fs::remove(ready);
  EXPECT_EQ(playing->wait(60s).code, 0);
  r = cli({"uninstall"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_tree(game()), Tree{});
}

TEST_F(Wine, LaunchGivesTheGameItsEnvironmentAndFolder) {
  ASSERT_EQ(cli({"install"}).code, 0);
  fs::remove(tmp_ / "standin.log");
  testing::write_file(tmp_ / "token", std::string(kAccountToken));
  env_.set("THORNVALE_TOKEN", "inherited");

  RunResult r = cli({"launch", "--token-file", win(tmp_ / "token")});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("Started pid ")) << r.out;
  // The console does not wait for the game; the game records itself.
  for (auto until = std::chrono::steady_clock::now() + 60s; runs().empty();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the game did not start";
    std::this_thread::sleep_for(20ms);
  }
  testing::StandinRun game_run = runs().at(0);
  EXPECT_TRUE(game_run.args.empty());
  EXPECT_EQ(game_run.cwd, win(game() / "Thornvale" / "Binaries" / "Win64"));
  EXPECT_EQ(game_run.var("THORNVALE_API"), server_->base());
  EXPECT_EQ(game_run.var("THORNVALE_CHANNEL"), "release");
  EXPECT_EQ(game_run.var("THORNVALE_TOKEN"), kAccountToken);
  EXPECT_EQ(game_run.var("THORNVALE_DATA_DIR"), win(tmp_ / "data")) << "the launcher's own environment is inherited";

  // Signed out, the inherited token is removed.
  fs::remove(tmp_ / "standin.log");
  r = cli({"launch", "--staging"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (auto until = std::chrono::steady_clock::now() + 60s; runs().empty();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the game did not start";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(runs().at(0).var("THORNVALE_TOKEN"), std::nullopt);
  EXPECT_EQ(runs().at(0).var("THORNVALE_API"), server_->staging_base());
}

TEST_F(Wine, LaunchWithoutAGame) {
  RunResult r = cli({"launch"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Thornvale isn't installed in " + win(game()) + "\n");
}

}  // namespace
}  // namespace tv::e2e
