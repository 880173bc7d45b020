// The console program's command line as a player types it: the default
// command, options before and after the command word, option values that
// look like options, unknown words, exit codes and the report on stderr.
#include <gtest/gtest.h>

#include "support.h"

namespace tv::e2e {
namespace {

class Startup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testing::TempDir;
    write_tree(root_->path() / "src", {{"Thornvale.exe", "game v1"}, {"data/a.pak", random_bytes(70'000, 1)}});
    make_build(root_->path() / "src", root_->path() / "store", "B1");
    server_ = new Devserver(root_->path() / "server", server_config(root_->path() / "store", "B1"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
  }

  fs::path data() const { return tmp_ / "data"; }
  fs::path settings_file() const { return data() / "launcher-settings.json"; }
  RunResult cli(const std::vector<std::string>& args) { return run_cli(args, env_); }

  static testing::TempDir* root_;
  static Devserver* server_;
  testing::TempDir tmp_;
  CliEnv env_{tmp_ / "data"};
};

testing::TempDir* Startup::root_ = nullptr;
Devserver* Startup::server_ = nullptr;

TEST_F(Startup, NoArgumentsRunsStatus) {
  RunResult r = cli({});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"server\": null,\n  \"signedIn\": false\n}\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Startup, OptionsBeforeOrAfterTheCommandDoTheSame) {
  RunResult after = cli({"install", "--dir", (tmp_ / "g1").string()});
  RunResult before = cli({"--dir", (tmp_ / "g2").string(), "install"});
  ASSERT_EQ(after.code, 0) << after.err;
  ASSERT_EQ(before.code, 0) << before.err;
  EXPECT_EQ(read_tree(tmp_ / "g1"), read_tree(tmp_ / "g2"));
  EXPECT_EQ(read_tree(tmp_ / "g1").at("Thornvale.exe"), "game v1");
}

TEST_F(Startup, ValuesAreTakenWhateverTheySay) {
  // --dir takes "--channel" as its folder, so T is the command word.
  RunResult r = cli({"--dir", "--channel", "T", "status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: unknown command T\n");
  EXPECT_EQ(r.out, "");

  // A second flag is no flag: it is the command word.
  r = cli({"--staging", "--staging"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: unknown command --staging\n");

  r = cli({"STATUS"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: unknown command STATUS\n");

  r = cli({"--dir=x", "status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: unknown command --dir=x\n");
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(Startup, HelpPrintsTheUsageAndRunsNothing) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"help"}, {"install", "--help", "--dir", (tmp_ / "g").string()}}) {
    RunResult r = cli(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Usage: tv-launcher-cli [command] [options]\n")) << r.out;
    EXPECT_NE(r.out.find("\n  uninstall "), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(tmp_ / "g"));
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(Startup, OptionLastOrForAnotherCommandHasNoEffect) {
  RunResult r = cli({"check", "--channel"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(parse_json(r.out).find("channel")->as_string(), "release");

  r = cli({"--build", "B0", "status", "extra", "words"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"server\": null,\n  \"signedIn\": false\n}\n");
}

TEST_F(Startup, TokenFileSignsTheRunIn) {
  testing::write_file(tmp_ / "token", std::string(kAccountToken) + "\n");
  RunResult r = cli({"--token-file", (tmp_ / "token").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  json::Value v = parse_json(r.out);
  EXPECT_TRUE(v.find("signedIn")->as_bool());
  EXPECT_EQ(v.find("server")->find("account")->find("id")->as_string(), "acc-1");
  EXPECT_EQ(v.find("server")->find("channels")->as_array().size(), 1u);
  // The keys of every printed object come sorted.
  EXPECT_LT(r.out.find("\"displayName\""), r.out.find("\"email\""));
  EXPECT_LT(r.out.find("\"email\""), r.out.find("\"id\""));
  EXPECT_LT(r.out.find("\"account\""), r.out.find("\"channels\""));
}

TEST_F(Startup, StagingIsSavedOnlyByAnInstall) {
  RunResult r = cli({"--staging", "check"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(settings_file()));

  r = cli({"--staging", "install", "--dir", (tmp_ / "g").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  json::Value saved = parse_json(testing::read_file(settings_file()));
  EXPECT_EQ(saved.find("environment")->as_string(), "staging");
  EXPECT_EQ(saved.find("install_dir")->as_string(), (tmp_ / "g").string());
  EXPECT_EQ(saved.find("installed_build")->as_string(), "B1");
}

TEST_F(Startup, DirNamesAFolderAndIsSavedAsOne) {
  // An empty folder name would install into whatever folder the console was
  // started in and save "" as the game folder.
  fs::create_directories(tmp_ / "work");
  env_.working_dir = tmp_ / "work";
  RunResult r = cli({"install", "--dir", ""});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: --dir names no folder: give the game folder's path\n");
  EXPECT_TRUE(fs::is_empty(tmp_ / "work"));
  EXPECT_FALSE(fs::exists(settings_file()));

  // A relative folder is the one it named where it was given, for every
  // later run from anywhere.
  r = cli({"install", "--dir", "games/tv"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(parse_json(testing::read_file(settings_file())).find("install_dir")->as_string(),
            (tmp_ / "work" / "games" / "tv").string());
  env_.working_dir = tmp_.path();
  r = cli({"check"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(parse_json(r.out).find("installed")->as_string(), "B1");
}

TEST_F(Startup, FailureReportCarriesTheWholeChain) {
  // A data folder below a file: the install succeeds, its settings cannot be saved.
  testing::write_file(tmp_ / "blocker", "x");
  env_.set("THORNVALE_DATA_DIR", (tmp_ / "blocker" / "data").string());
  RunResult r = cli({"install", "--dir", (tmp_ / "g").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The finished install's "finishing" line comes right before the report.
  std::string report = "Error: create " + (tmp_ / "blocker" / "data").string() + ": " + std::strerror(ENOTDIR) +
                       "\n\nCaused by:\n    create the folder " + (tmp_ / "blocker" / "data").string() + ": " +
                       std::strerror(ENOTDIR) + "\n";
  ASSERT_TRUE(r.err.ends_with("\n" + report)) << r.err;
  std::string_view progress(r.err);
  progress.remove_suffix(report.size() + 1);
  auto nl = progress.rfind('\n');
  EXPECT_TRUE(progress.substr(nl == std::string_view::npos ? 0 : nl + 1).starts_with("finishing ")) << r.err;
}

}  // namespace
}  // namespace tv::e2e
