// The Windows console program under Wine against the reference server on
// free loopback ports: status, install, an update with reuse and a patch,
// verify repairing damage, roll back, uninstall, the prerequisites installer
// and launching the game, with a Windows stand-in program as game and
// installer.
// A Linux program: the Windows build's ctest runs it with the Windows
// programs' paths in TV_CLI_EXE and TV_STANDIN_EXE.
#include <chrono>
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

// The paths whose content differs, so that a failure does not print whole
// game files.
std::vector<std::string> differences(const Tree& actual, const Tree& expected) {
  std::vector<std::string> out;
  for (const auto& [path, content] : actual)
    if (!expected.contains(path) || expected.at(path) != content) out.push_back(path);
  for (const auto& [path, content] : expected)
    if (!actual.contains(path)) out.push_back(path + " (missing)");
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
    server_ = new Devserver(root_->path() / "server", server_config(store, "B1"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete build1_;
    delete build2_;
    delete root_;
  }

  void SetUp() override {
    server_->set_faults("{}");
    server_->set_channel("release", "B1");
    server_->clear_requests();
    env_.set("THORNVALE_DATA_DIR", win(tmp_ / "data"));
    env_.set("TV_STANDIN_LOG", win(tmp_ / "standin.log"));
  }

  fs::path game() const { return tmp_ / "game"; }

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

  static testing::TempDir* root_;
  static Devserver* server_;
  static Tree* build1_;
  static Tree* build2_;
  testing::TempDir tmp_;
  CliEnv env_{tmp_ / "data"};
};

testing::TempDir* Wine::root_ = nullptr;
Devserver* Wine::server_ = nullptr;
Tree* Wine::build1_ = nullptr;
Tree* Wine::build2_ = nullptr;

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

TEST_F(Wine, InstallUpdateVerifyRollbackUninstall) {
  // Install, and the prerequisites installer that asks for a restart.
  env_.set("TV_STANDIN_EXIT", "3010");
  json::Value summary = ok_json({"install"});
  EXPECT_EQ(summary.find("build")->as_string(), "B1");
  EXPECT_EQ(differences(read_tree(game()), *build1_), std::vector<std::string>{});
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].args, (std::vector<std::string>{"/quiet", "/norestart"}));
  EXPECT_EQ(testing::read_file(game() / ".prereqs-done"), "ok");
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
  EXPECT_EQ(runs().size(), 1u) << "the marker keeps the installer from running again";

  // Roll back what the update replaced; the earlier build is the installed one.
  RunResult r = cli({"rollback"});
  ASSERT_EQ(r.code, 0) << r.err;
  Tree rolled_back = *build1_;
  rolled_back["data/new.dat"] = build2_->at("data/new.dat");  // added by the update, nothing to go back to
  EXPECT_EQ(differences(read_tree(game()), rolled_back), std::vector<std::string>{});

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
