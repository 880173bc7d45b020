// The page's commands through the real dispatcher, against the reference
// server on ports of its own: the App is aimed at it, the window is a test
// app that records events and window operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <ranges>
#include <thread>

#include "app_state.h"
#include "auth/signin.h"
#include "commands/commands.h"
#include "config/build_config.h"
#include "dispatcher.h"
#include "install/index.h"
#include "shell/core.h"
#include "test_backend.h"
#include "support.h"
#include "testing/test_app.h"
#include "testing/test_server.h"

namespace tv::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Answer {
  bool ok = false;
  std::string text;
  json::Value value() const { return e2e::parse_json(text); }
};

// Two builds in one store, made once: 1.1.0 changes one file of 1.0.0.
struct Builds {
  testing::TempDir dir;
  Builds() {
    e2e::write_tree(dir / "v1", {{"Data/a.pak", e2e::random_bytes(600'000, 1)}, {"Data/b.pak", "bee"}, {"readme.txt", "one"}});
    e2e::write_tree(dir / "v2", {{"Data/a.pak", e2e::random_bytes(600'000, 1)}, {"Data/b.pak", "bee two"}, {"readme.txt", "two"}});
    e2e::make_build(dir / "v1", dir / "store", "1.0.0");
    e2e::make_build(dir / "v2", dir / "store", "1.1.0", {"1.0.0"});
  }
};
Builds& builds() {
  static Builds* b = new Builds;
  return *b;
}

class Commands : public ::testing::Test {
 protected:
  Commands() {
    server_.emplace(dir_ / "server", e2e::server_config(builds().dir / "store", "1.0.0"));
    aimed_.emplace(*server_);
    state_ = std::make_shared<AppState>(testing::test_app(dir_ / "data", vault_));
    shell::Config config;
    config.capability = {{"main"}, true, {"event.listen"}};
    test_ = shell::testing::make_test_app(
        std::move(config),
        {.states = {{typeid(AppState), state_}},
         .plugins = {shell::OpenerPlugin{[this](const std::string& url) { return open(url); }}}});
    // As the page listens.
    for (const char* event : {"install-progress", "install-done", "install-error"}) test_->listen(event);
  }
  // No task of the test (an install among them) may outlive its folders
  // and its server.
  ~Commands() override {
    test_->app.runtime().wait_idle();
    for (std::thread& t : browsers_) t.join();
  }

  // The default browser as the opener plugin reaches it: it records every
  // address and, as a player would, follows the sign-in page.
  enum class Browser { Records, FollowsTheSignIn, CannotStart };
  std::expected<void, std::string> open(const std::string& url) {
    std::lock_guard lock(m_);
    if (browser_ == Browser::CannotStart) return std::unexpected(std::string("no browser could be started"));
    opened_.push_back(url);
    if (browser_ == Browser::FollowsTheSignIn) {
      browsers_.emplace_back([url] {
        httplib::Client site(url.substr(0, url.find('/', std::string_view("http://").size())));
        site.set_follow_location(true);  // the server's page redirects to the launcher's listener
        (void)site.Get(url.substr(url.find('/', std::string_view("http://").size())));
      });
    }
    return {};
  }

  std::future<Answer> call(std::string name, std::string args = "{}") {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Call c{std::move(name), std::move(args), "main",
                  shell::Responder(nullptr, [promise](bool ok, std::string text) {
                    promise->set_value({ok, std::move(text)});
                  })};
    EXPECT_TRUE(dispatch_command(c, test_->app));
    return future;
  }
  Answer answer(std::string name, std::string args = "{}") { return call(std::move(name), std::move(args)).get(); }

  std::vector<std::pair<std::string, std::string>> events() const { return test_->events(); }
  std::size_t final_events() const {
    std::size_t n = 0;
    for (auto& [name, payload] : events()) n += name == "install-done" || name == "install-error";
    return n;
  }
  void wait_for_event_count(std::size_t finals) const {
    auto until = std::chrono::steady_clock::now() + 120s;
    while (final_events() < finals && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_GE(final_events(), finals) << "no final install event";
  }
  // Starts an install from the page and waits for its final event.
  std::pair<std::string, json::Value> install(bool verify = false) {
    std::size_t before = final_events();
    EXPECT_EQ(answer("start_install", verify ? R"({"verify":true})" : R"({"verify":false})").text, "null");
    wait_for_event_count(before + 1);
    for (auto& [name, payload] : events() | std::views::reverse)
      if (name == "install-done" || name == "install-error") return {name, e2e::parse_json(payload)};
    return {};
  }
  fs::path game() const { return dir_ / "data" / "Game"; }
  Settings saved_settings() const { return read_settings(dir_ / "data"); }
  // Waits until `n` tasks hold or wait for the core state. The lock serves
  // them in that order, which orders what a test starts behind one another
  // without leaning on how fast anything runs.
  void wait_for_core_queue(std::uint64_t n) const {
    while (state_->core_app.queued() < n) std::this_thread::yield();
  }

  testing::TempDir dir_;
  std::shared_ptr<platform::MemoryCredentialVault> vault_ = std::make_shared<platform::MemoryCredentialVault>();
  std::optional<e2e::Devserver> server_;
  std::optional<e2e::AimThisProcess> aimed_;
  std::shared_ptr<AppState> state_;
  std::optional<shell::testing::TestApp> test_;
  std::mutex m_;
  Browser browser_ = Browser::Records;
  std::vector<std::string> opened_;
  std::vector<std::thread> browsers_;
};

std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

TEST_F(Commands, FirstStartView) {
  json::Value v = answer("get_view").value();
  EXPECT_THAT(keys(v), ElementsAre("environment", "version", "signedIn", "settings", "installDir", "installedBuild",
                                   "gameInstalled", "freeBytes", "busy"));
  EXPECT_EQ(json::write_compact(*v.find("settings")), json::write_compact(*settings_to_json(Settings{})));
  EXPECT_EQ(v.find("environment")->as_string(), "production");
  EXPECT_EQ(v.find("version")->as_string(), "0.1.0");
  EXPECT_FALSE(v.find("signedIn")->as_bool());
  EXPECT_EQ(v.find("installDir")->as_string(), game().string());
  EXPECT_TRUE(v.find("installedBuild")->is_null());
  EXPECT_FALSE(v.find("gameInstalled")->as_bool());
  EXPECT_TRUE(v.find("freeBytes")->is_number());  // measured at an existing parent
  EXPECT_FALSE(v.find("busy")->as_bool());
}

TEST_F(Commands, AnUnreadableIndexShowsNoBuildWhileTheSettingsStillNameIt) {
  ASSERT_EQ(install().first, "install-done");
  testing::write_file(index_path(game()), "{not json");
  json::Value v = answer("get_view").value();
  EXPECT_TRUE(v.find("installedBuild")->is_null());
  EXPECT_EQ(v.find("settings")->find("installed_build")->as_string(), "1.0.0");
}

TEST_F(Commands, InstallFromThePageReportsEveryStepAndViewsDoNotWaitForItsEnd) {
  std::future<Answer> view;
  {
    // Taken as a command in progress would: the install task queues behind it.
    auto held = state_->core_app.lock();
    EXPECT_EQ(answer("start_install", R"({"verify":false})").text, "null");
    // A second start while the first runs is refused; the first goes on.
    EXPECT_EQ(answer("start_install", R"({"verify":false})").text, "an install is already running");
    wait_for_core_queue(2);
    // Paused from its start: the install holds the core state until resumed.
    EXPECT_EQ(answer("pause_install", R"({"paused":true})").text, "null");  // needs no core state
    view = call("get_view");
    // Until the install has the core state, its View has nothing to come from.
    EXPECT_EQ(view.wait_for(100ms), std::future_status::timeout);
  }
  // Answered while the install holds the core state, and so are a flood of
  // others, each with what the install found and busy set.
  std::vector<std::future<Answer>> flood;
  for (int i = 0; i < 300; ++i) flood.push_back(call("get_view"));
  flood.push_back(std::move(view));
  for (auto& f : flood) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "a View waits for the install's end";
    json::Value v = f.get().value();
    EXPECT_TRUE(v.find("busy")->as_bool());
    EXPECT_TRUE(v.find("installedBuild")->is_null());
    EXPECT_TRUE(v.find("settings")->find("installed_build")->is_null());
  }
  EXPECT_EQ(final_events(), 0u);
  EXPECT_GE(state_->core_app.queued(), 1u);
  EXPECT_EQ(answer("pause_install", R"({"paused":false})").text, "null");
  wait_for_event_count(1);
  EXPECT_FALSE(state_->busy);
  // After the final event the View shows the install ended.
  json::Value v = answer("get_view").value();
  EXPECT_FALSE(v.find("busy")->as_bool());
  EXPECT_EQ(v.find("installedBuild")->as_string(), "1.0.0");
  EXPECT_EQ(v.find("settings")->find("installed_build")->as_string(), "1.0.0");

  auto evs = events();
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs.back().first, "install-done");
  json::Value done = e2e::parse_json(evs.back().second);
  EXPECT_THAT(keys(done), ElementsAre("build", "changedFiles", "downloadedBytes", "reusedBytes", "seconds"));
  EXPECT_EQ(done.find("build")->as_string(), "1.0.0");
  std::vector<std::string> phases;
  for (std::size_t i = 0; i + 1 < evs.size(); ++i) {
    ASSERT_EQ(evs[i].first, "install-progress");
    json::Value p = e2e::parse_json(evs[i].second);
    EXPECT_THAT(keys(p), ElementsAre("phase", "build", "done_bytes", "total_bytes", "files_done", "files_total",
                                     "bytes_per_second", "downloaded_bytes", "message"));
    EXPECT_TRUE(p.find("message")->is_null());
    if (phases.empty() || phases.back() != p.find("phase")->as_string()) phases.push_back(p.find("phase")->as_string());
  }
  EXPECT_THAT(phases, ::testing::Contains("downloading"));
  EXPECT_EQ(phases.back(), "finishing");
  // After the final event a new install may start.
  EXPECT_EQ(install().first, "install-done");
}

TEST_F(Commands, PauseThenCancelAnswerAtOnceAndEndTheInstallAsCancelled) {
  std::shared_ptr<InstallControl> control;
  {
    // The install task waits for the core state, which stays taken while
    // both are answered.
    auto held = state_->core_app.lock();
    EXPECT_EQ(answer("start_install", R"({"verify":false})").text, "null");
    wait_for_core_queue(2);
    control = *state_->install_control.lock();
    EXPECT_EQ(answer("pause_install", R"({"paused":true})").text, "null");
    EXPECT_EQ(answer("cancel_install").text, "null");
    EXPECT_TRUE(control->cancelled);
    EXPECT_FALSE(control->paused);
  }
  wait_for_event_count(1);
  EXPECT_EQ(events().back().first, "install-error");
  EXPECT_EQ(events().back().second, R"({"cancelled":true,"message":"cancelled"})");
  // A pause or cancel left on the last control does not reach the next one.
  EXPECT_EQ(answer("pause_install", R"({"paused":true})").text, "null");
  EXPECT_EQ(install().first, "install-done");
}

TEST_F(Commands, AFailedSettingsSaveAfterAGoodInstallIsAnInstallError) {
  // The settings file's place is taken by a folder, so the save fails.
  testing::write_file(dir_ / "data" / "launcher-settings.json" / "x", "");
  auto [name, payload] = install();
  EXPECT_EQ(name, "install-error");
  EXPECT_FALSE(payload.find("cancelled")->as_bool());
  EXPECT_THAT(payload.find("message")->as_string(), HasSubstr("launcher-settings.json"));
  EXPECT_EQ(load_install_index(game()).build, "1.0.0");  // the build is installed all the same
}

TEST_F(Commands, ABandwidthLimitSavedDuringAnInstallAppliesToTheNextOne) {
  std::shared_ptr<InstallControl> first;
  std::future<Answer> saving;
  {
    // The save queues behind the install, which queues behind this hold.
    auto held = state_->core_app.lock();
    EXPECT_EQ(answer("start_install", R"({"verify":false})").text, "null");
    wait_for_core_queue(2);
    first = *state_->install_control.lock();
    saving = call("save_settings", R"({"bandwidthLimit":2500000})");
    wait_for_core_queue(3);
  }
  Answer saved = saving.get();
  ASSERT_TRUE(saved.ok) << saved.text;
  // Saved only once the install had ended.
  EXPECT_EQ(saved.value().find("settings")->find("installed_build")->as_string(), "1.0.0");
  EXPECT_EQ(saved_settings().bandwidth_limit, 2500000u);
  EXPECT_EQ(first->bandwidth_limit, 2500000u);
  wait_for_event_count(1);
  server_->set_channel("release", "1.1.0");
  EXPECT_EQ(answer("start_install", R"({"verify":false})").text, "null");
  auto second = *state_->install_control.lock();
  EXPECT_NE(first, second);
  wait_for_event_count(2);
  EXPECT_EQ(second->bandwidth_limit, 2500000u);
}

TEST_F(Commands, SaveSettings) {
  Answer a = answer("save_settings", "{}");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_TRUE(fs::exists(dir_ / "data" / "launcher-settings.json"));  // written also for {}
  EXPECT_EQ(saved_settings(), Settings{});

  fs::path other = dir_ / "elsewhere";
  a = answer("save_settings", json::write_compact(json::Value::object(
                                  {{"channel", "beta"}, {"installDir", other.string()}, {"autoUpdate", false}})));
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value().find("installDir")->as_string(), other.string());
  EXPECT_EQ(saved_settings().channel, "beta");
  EXPECT_FALSE(saved_settings().auto_update);

  // A failed save keeps the changes in memory and the file as it was.
  fs::remove(dir_ / "data" / "launcher-settings.json");
  testing::write_file(dir_ / "data" / "launcher-settings.json" / "x", "");
  a = answer("save_settings", R"({"channel":"test"})");
  EXPECT_FALSE(a.ok);
  EXPECT_THAT(a.text, HasSubstr("launcher-settings.json"));
  EXPECT_EQ(answer("get_view").value().find("settings")->find("channel")->as_string(), "test");
}

TEST_F(Commands, ServerStatus) {
  ASSERT_TRUE(set_token(*state_->core_app.lock(), std::string(e2e::kAccountToken)));
  Answer ok = answer("server_status");
  ASSERT_TRUE(ok.ok) << ok.text;
  EXPECT_EQ(ok.text, R"({"account":{"displayName":"Player One","email":"player@example.test","id":"acc-1",)"
                     R"("verified":true},"channels":["release"]})");

  server_->set_faults(R"({"rules":[{"path":"/v1/launcher/status","status":500,"message":"the status is broken"}]})");
  EXPECT_EQ(answer("server_status").text, "the status is broken");
  EXPECT_TRUE(answer("get_view").value().find("signedIn")->as_bool());  // not a 401: the token stays

  std::string base = std::exchange(state_->core_app.lock()->api.base_url, "http://127.0.0.1:9");
  EXPECT_THAT(answer("server_status").text, StartsWith("can't reach Thornvale's servers: "));
  EXPECT_TRUE(answer("get_view").value().find("signedIn")->as_bool());
  state_->core_app.lock()->api.base_url = base;

  server_->set_faults(R"({"statusUnauthorized":true})");
  EXPECT_THAT(answer("server_status").text, HasSubstr("sign in"));
  EXPECT_FALSE(answer("get_view").value().find("signedIn")->as_bool());
  // Gone from the vault too: a fresh start reads no token.
  EXPECT_FALSE(signed_in(testing::test_app(dir_ / "data", vault_)));
}

TEST_F(Commands, SignInStoresTheTokenAndOnlyFocusesTheWindow) {
  browser_ = Browser::FollowsTheSignIn;
  Answer a = answer("sign_in");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_TRUE(a.value().find("signedIn")->as_bool());
  {
    std::lock_guard lock(m_);
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_THAT(opened_[0], StartsWith(server_->base() + "/launcher/signin?challenge="));
  }
  // The focus request alone: a minimised window stays minimised.
  EXPECT_THAT(test_->window_ops(), ElementsAre("main:focus"));
  EXPECT_TRUE(signed_in(testing::test_app(dir_ / "data", vault_)));  // in the vault
}

TEST_F(Commands, TestBuildsShortenTheSignInDeadline) {
  // A browser that opens the page but never signs in: the wait ends after
  // the test's deadline instead of ten minutes.
  testing::ScopedEnv deadline("THORNVALE_TEST_SIGNIN_DEADLINE_MS", "300");
  Answer a = answer("sign_in");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "sign-in timed out");
  EXPECT_TRUE(test_->window_ops().empty());
}

TEST_F(Commands, SignInWithoutABrowserFailsAtOnceWithTheOpenersText) {
  browser_ = Browser::CannotStart;
  Answer a = answer("sign_in");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "no browser could be started");
  EXPECT_TRUE(test_->window_ops().empty());
  EXPECT_FALSE(answer("get_view").value().find("signedIn")->as_bool());
}

TEST_F(Commands, SignOutWithoutAServerStillSignsOut) {
  ASSERT_TRUE(set_token(*state_->core_app.lock(), std::string(e2e::kAccountToken)));
  state_->core_app.lock()->api.base_url = "http://127.0.0.1:9";
  Answer a = answer("sign_out");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_FALSE(a.value().find("signedIn")->as_bool());
}

TEST_F(Commands, NewsKeepsTheServersOrderAndGivesNothingForMalformedPosts) {
  testing::TestServer news;
  std::string reply;
  news.server.Get("/v1/content/posts", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(reply, "application/json");
  });
  news.start();
  state_->core_app.lock()->api.base_url = news.base();
  const std::string markup = R"(<script>alert(\"x\")</script>&amp;)";
  const std::string good = R"({"id":"<b>1</b>","slug":"../x","title":")" + markup + R"(","summary":")" + markup +
                           R"(","publish_at":-5})";
  struct Case {
    std::string reply, answer;
  } cases[] = {
      {"{}", "[]"},
      {R"({"posts":7})", "[]"},
      {R"({"posts":[)" + good + R"(,{"id":1,"slug":"s","title":"t","publish_at":1}]})", "[]"},
      {R"({"posts":[)" + good + R"(,{"id":"2","slug":"s","title":"t","publish_at":2}]})",
       R"([{"id":"<b>1</b>","publish_at":-5,"slug":"../x","summary":")" + markup + R"(","title":")" + markup +
           R"("},{"id":"2","publish_at":2,"slug":"s","summary":null,"title":"t"}])"},
  };
  for (const Case& c : cases) {
    reply = c.reply;
    Answer a = answer("news");
    EXPECT_TRUE(a.ok) << c.reply;
    EXPECT_EQ(a.text, c.answer) << c.reply;
  }
}

TEST_F(Commands, CheckUpdate) {
  Answer a = answer("check_update");
  ASSERT_TRUE(a.ok) << a.text;
  json::Value v = a.value();
  EXPECT_THAT(keys(v), ElementsAre("channel", "build", "installed", "needed", "total_bytes", "notes"));
  EXPECT_TRUE(v.find("installed")->is_null());
  EXPECT_TRUE(v.find("needed")->as_bool());
  state_->core_app.lock()->api.base_url = "http://127.0.0.1:9";
  EXPECT_THAT(answer("check_update").text, StartsWith("can't reach Thornvale's servers: "));
}

TEST_F(Commands, AChannelNameThatClimbsOutReachesNoOtherAddressAndWritesNothing) {
  ASSERT_TRUE(answer("save_settings", R"({"channel":"../../content/manifests/1.0.0.json"})").ok);
  Answer a = answer("check_update");
  EXPECT_FALSE(a.ok);
  auto [name, payload] = install();
  EXPECT_EQ(name, "install-error");
  EXPECT_FALSE(payload.find("cancelled")->as_bool());
  EXPECT_FALSE(fs::exists(game()));
}

TEST_F(Commands, RollbackAfterAnUpdateAndWithNoEarlierBuild) {
  EXPECT_EQ(answer("rollback").text, "there is no earlier build to go back to");
  ASSERT_EQ(install().first, "install-done");
  EXPECT_EQ(answer("rollback").text, "there is no earlier build to go back to");
  server_->set_channel("release", "1.1.0");
  ASSERT_EQ(install().first, "install-done");
  EXPECT_EQ(testing::read_file(game() / "readme.txt"), "two");
  Answer a = answer("rollback");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(testing::read_file(game() / "readme.txt"), "one");
  EXPECT_EQ(testing::read_file(game() / "Data" / "b.pak"), "bee");
  EXPECT_EQ(a.value().find("installedBuild")->as_string(), "1.0.0");  // the build it went back to
  EXPECT_EQ(a.value().find("settings")->find("installed_build")->as_string(), "1.1.0");
}

TEST_F(Commands, UninstallKeepsTheInstalledChannelAndOtherFiles) {
  ASSERT_EQ(install().first, "install-done");
  testing::write_file(game() / "Saved" / "slot1.sav", "mine");
  Answer a = answer("uninstall");
  ASSERT_TRUE(a.ok) << a.text;
  json::Value v = a.value();
  EXPECT_FALSE(v.find("gameInstalled")->as_bool());
  EXPECT_TRUE(v.find("settings")->find("installed_build")->is_null());
  EXPECT_EQ(v.find("settings")->find("installed_channel")->as_string(), "release");
  EXPECT_EQ(saved_settings().installed_channel, "release");
  EXPECT_FALSE(saved_settings().installed_build);
  EXPECT_FALSE(fs::exists(game() / "readme.txt"));
  EXPECT_EQ(testing::read_file(game() / "Saved" / "slot1.sav"), "mine");
}

TEST_F(Commands, LaunchWithAndWithoutAGame) {
  Answer missing = answer("launch");
  EXPECT_FALSE(missing.ok);
  EXPECT_THAT(missing.text, HasSubstr(game().string()));
  EXPECT_TRUE(test_->window_ops().empty());  // not minimised

  // The game records its process id and ends at once.
  e2e::write_script(game() / "Thornvale.exe", "d=$(dirname \"$0\"); echo $$ > \"$d/pid.new\"; mv \"$d/pid.new\" \"$d/pid\"\n");
  EXPECT_EQ(answer("get_view").value().find("gameInstalled")->as_bool(), true);
  EXPECT_EQ(answer("launch").text, "null");
  EXPECT_THAT(test_->window_ops(), ElementsAre("main:minimize"));
  while (!fs::exists(game() / "pid")) std::this_thread::sleep_for(5ms);
  // Reaped once it has ended: a child left unreaped would stay in /proc as a zombie.
  std::string pid = testing::read_file(game() / "pid");
  pid.pop_back();  // the line feed
  while (fs::exists("/proc/" + pid)) std::this_thread::sleep_for(5ms);
}

// An update cut short: the View offers nothing to play as current until an
// install has finished it, and reading it finishes nothing.
TEST_F(Commands, AnUnfinishedUpdateIsNotOfferedAsCurrent) {
  ASSERT_TRUE(save_install_index(game(), InstallIndex{.build = "1.0.0", .manifest = std::nullopt, .files = {}}));
  e2e::write_script(game() / "Thornvale.exe", "exit 0\n");
  ASSERT_TRUE(answer("get_view").value().find("gameInstalled")->as_bool());
  const fs::path journal = game() / ".thornvale" / "swap-journal.json";
  testing::write_file(journal, "{\"build\":\"1.0.0\",\"replace\":[],\"remove\":[],\"index\":" +
                                   testing::read_file(game() / ".thornvale" / "install.json") + "}");
  json::Value v = answer("get_view").value();
  EXPECT_FALSE(v.find("gameInstalled")->as_bool());
  EXPECT_TRUE(v.find("installedBuild")->is_null());
  EXPECT_TRUE(fs::exists(journal));
}

// An uninstall cut short after its journal: the View offers Install, not
// Play, and Play finishes the uninstall, then says there is no game.
TEST_F(Commands, AnUnfinishedUninstallOffersInstallAndPlayFinishesIt) {
  ASSERT_EQ(install().first, "install-done");
  // The game's program, as a file the installed build accounts for.
  e2e::write_script(game() / "Thornvale.exe", "exit 0\n");
  InstallIndex index = load_install_index(game());
  index.files["Thornvale.exe"] = IndexedFile{};
  ASSERT_TRUE(save_install_index(game(), index));
  testing::write_file(game() / "Saved" / "slot1.sav", "save");
  fs::rename(game() / ".thornvale" / "install.json", game() / ".thornvale" / "uninstall-journal.json");
  json::Value v = answer("get_view").value();
  EXPECT_FALSE(v.find("gameInstalled")->as_bool());
  EXPECT_TRUE(v.find("installedBuild")->is_null());

  Answer play = answer("launch");
  EXPECT_FALSE(play.ok);
  EXPECT_EQ(play.text, "Thornvale isn't installed in " + game().string());
  EXPECT_TRUE(test_->window_ops().empty());
  EXPECT_FALSE(fs::exists(game() / ".thornvale" / "uninstall-journal.json"));
  EXPECT_FALSE(fs::exists(game() / "Thornvale.exe"));
  EXPECT_FALSE(fs::exists(game() / "readme.txt"));
  EXPECT_EQ(testing::read_file(game() / "Saved" / "slot1.sav"), "save");
  EXPECT_TRUE(answer("get_view").value().find("installedBuild")->is_null());
}

TEST_F(Commands, TheUpdaterPluginAsksTheConfiguredFeed) {
  const std::string feed = server_->base() + "/launcher/latest.json";
  shell::Config config;
  config.plugin_settings["updater"] = json::write_compact(
      json::Value::object({{"endpoints", json::Value(json::Array{feed})}, {"pubkey", build::kUpdaterPublicKey}}));
  config.capability = {{"main"}, true, {"updater.check"}};
  auto test = shell::testing::make_test_app(std::move(config), {.plugins = {updater_plugin()}});
  std::promise<Answer> answered;
  auto got = answered.get_future();
  test.core->handle_message("main", true, R"({"cmd":"updater.check"})",
                            [&](bool ok, std::string text) { answered.set_value({ok, text}); });
  // The answer comes from a worker and is sent on the main thread.
  while (got.wait_for(5ms) != std::future_status::ready) test.backend->pump();
  // This server publishes no update.
  EXPECT_EQ(got.get().text,
            "updater.check: the launcher update feed " + feed + " answered 404 Not Found");
}

TEST_F(Commands, OpenSiteAddsThePathUnchanged) {
  EXPECT_EQ(answer("open_site", R"({"path":"/help"})").text, "null");
  EXPECT_EQ(answer("open_site", R"({"path":"/account/signup?next=/download"})").text, "null");
  EXPECT_EQ(answer("open_site", R"({"path":""})").text, "null");
  std::lock_guard lock(m_);
  const std::string base = site_base(Environment::production);
  EXPECT_THAT(opened_, ElementsAre(base + "/help", base + "/account/signup?next=/download", base));
}

}  // namespace
}  // namespace tv::gui
