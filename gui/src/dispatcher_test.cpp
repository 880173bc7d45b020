#include "dispatcher.h"
#include "test_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app_state.h"
#include "testing/test_app.h"
#include "testing/test_support.h"

namespace tv::gui {
namespace {

struct Answer {
  bool ok = false;
  std::string text;
};

class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher()
      : state_(std::make_shared<AppState>(
            testing::test_app(dir_.path(), std::make_shared<platform::MemoryCredentialVault>()))),
        test_(shell::testing::make_test_app({}, {.states = {{typeid(AppState), state_}}})) {
    // Nothing listens there: a server request fails at once and never
    // reaches a reference server of another test run on the built-in port.
    state_->core_app.lock()->api.base_url = "http://127.0.0.1:9";
  }
  // Every task has ended before the data folder goes and the process ends:
  // a task still running then would work in a removed folder, or in
  // libraries that the process's exit has already torn down.
  ~Dispatcher() override { test_.app.runtime().wait_idle(); }

  // Dispatches one call; the future holds its one answer.
  std::optional<std::future<Answer>> call(std::string name, std::string args = "{}") {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Call c{std::move(name), std::move(args), "main",
                  shell::Responder(nullptr, [promise](bool ok, std::string text) {
                    promise->set_value({ok, std::move(text)});
                  })};
    if (!dispatch_command(c, test_.app)) return std::nullopt;
    return future;
  }
  Answer answer(std::string name, std::string args = "{}") {
    auto f = call(std::move(name), std::move(args));
    EXPECT_TRUE(f.has_value());
    return f ? f->get() : Answer{};
  }

  void wait_for_queue(std::uint64_t n) {
    while (state_->core_app.queued() < n) std::this_thread::yield();
  }

  testing::TempDir dir_;
  std::shared_ptr<AppState> state_;
  shell::testing::TestApp test_;
};

TEST_F(Dispatcher, NamesAreMatchedExactly) {
  for (std::string_view name : command_names()) EXPECT_TRUE(call(std::string(name)).has_value()) << name;
  EXPECT_EQ(command_names().size(), 15u);
  for (std::string near : {"Get_view", "GET_VIEW", "get_view ", " get_view", "get_vie", "get_viewx", "new",
                           "newsnewsnewsnews", "cancel_install_", "cancel_instal", "", "event.listen", "get-view"})
    EXPECT_FALSE(call(near).has_value()) << near;
}

TEST_F(Dispatcher, ArgumentsAreReadWithTheirExactTexts) {
  struct Case {
    std::string name, args, answer;
  };
  const std::vector<Case> cases = {
      {"start_install", "{}",
       "invalid args `verify` for command `start_install`: command start_install missing required key verify"},
      {"start_install", R"({"verify":"yes"})",
       "invalid args `verify` for command `start_install`: invalid type: string \"yes\", expected a boolean"},
      {"start_install", R"({"verify":null})",
       "invalid args `verify` for command `start_install`: invalid type: null, expected a boolean"},
      {"pause_install", R"({"paused":1})",
       "invalid args `paused` for command `pause_install`: invalid type: number `1`, expected a boolean"},
      {"open_site", R"({"Path":"/help"})",
       "invalid args `path` for command `open_site`: command open_site missing required key path"},
      {"open_site", R"({"path":["/help"]})",
       "invalid args `path` for command `open_site`: invalid type: sequence, expected a string"},
      {"self_update", "{}",
       "invalid args `installNow` for command `self_update`: command self_update missing required key installNow"},
      {"save_settings", R"({"bandwidthLimit":1.5})",
       "invalid args `bandwidthLimit` for command `save_settings`: invalid type: floating point `1.5`, expected u64"},
      {"save_settings", R"({"bandwidthLimit":-1})",
       "invalid args `bandwidthLimit` for command `save_settings`: invalid value: integer `-1`, expected u64"},
      {"save_settings", R"({"bandwidthLimit":18446744073709551616})",
       "invalid args `bandwidthLimit` for command `save_settings`: invalid value: integer `18446744073709551616`, "
       "expected u64"},
      {"save_settings", R"({"bandwidthLimit":"5"})",
       "invalid args `bandwidthLimit` for command `save_settings`: invalid type: string \"5\", expected u64"},
      {"save_settings", R"({"channel":5})",
       "invalid args `channel` for command `save_settings`: invalid type: number `5`, expected a string"},
      {"save_settings", R"({"autoUpdate":"true"})",
       "invalid args `autoUpdate` for command `save_settings`: invalid type: string \"true\", expected a boolean"},
      // Keys are read in the table's order: the first bad one is reported.
      {"save_settings", R"({"bandwidthLimit":-1,"channel":5})",
       "invalid args `channel` for command `save_settings`: invalid type: number `5`, expected a string"},
  };
  for (const Case& c : cases) {
    Answer a = answer(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name << " " << c.args;
    EXPECT_EQ(a.text, c.answer) << c.name << " " << c.args;
  }
}

TEST_F(Dispatcher, ReadableArgumentsReachTheBody) {
  EXPECT_TRUE(answer("get_view", R"({"anything":"ignored"})").ok);
  state_->busy = true;  // start_install answers without starting anything
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"save_settings", "{}"},
      {"save_settings", R"({"bandwidthLimit":18446744073709551615})"},
      {"save_settings", R"({"bandwidthLimit":0,"channel":null,"installDir":null,"autoUpdate":null})"},
      {"save_settings", R"({"bandwidthLimit":null,"future":{"x":[1]}})"},
      {"start_install", R"({"verify":false,"extra":1})"},
      {"open_site", R"({"path":""})"},
  };
  for (const auto& [name, args] : cases) {
    Answer a = answer(name, args);
    EXPECT_THAT(a.text, ::testing::Not(::testing::HasSubstr("invalid args"))) << name << " " << args;
  }
  EXPECT_EQ(answer("start_install", R"({"verify":true})").text, "an install is already running");
  EXPECT_EQ(answer("open_site", R"({"path":"/help"})").text, "no opener is registered");
}

TEST_F(Dispatcher, BadArgumentsChangeNothing) {
  EXPECT_FALSE(answer("pause_install", R"({"paused":"yes"})").ok);
  EXPECT_FALSE(state_->install_control.lock()->get()->paused);
  EXPECT_FALSE(state_->busy);
}

TEST_F(Dispatcher, PauseAndCancelAnswerWhileFiftyCommandsWaitForTheCoreState) {
  auto core = state_->core_app.lock();  // as a running install holds it
  std::vector<std::future<Answer>> waiting;
  for (int i = 0; i < 50; ++i) waiting.push_back(*call(i % 2 ? "get_view" : "news"));
  // All fifty stand in the lock's queue behind the holder.
  wait_for_queue(51);

  Answer paused = answer("pause_install", R"({"paused":true})");
  EXPECT_TRUE(paused.ok);
  EXPECT_EQ(paused.text, "null");
  EXPECT_TRUE(state_->install_control.lock()->get()->paused);

  Answer cancelled = answer("cancel_install");
  EXPECT_EQ(cancelled.text, "null");
  {
    auto control = state_->install_control.lock();
    EXPECT_TRUE((*control)->cancelled);
    EXPECT_FALSE((*control)->paused);
  }
  for (auto& f : waiting) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  core.unlock();
  for (int i = 0; i < 50; ++i) {
    Answer a = waiting[i].get();
    if (i % 2) EXPECT_TRUE(a.ok) << a.text;
    else EXPECT_THAT(a.text, ::testing::StartsWith("can't reach Thornvale's servers: "));
  }
}

TEST_F(Dispatcher, CallsWaitingForTheCoreStateAreAnsweredInTheOrderThePageSentThem) {
  // Through the shell as the page's messages arrive: each is routed on the
  // main thread, and its body runs on one of several workers.
  auto shell_app = shell::testing::make_test_app(
      {}, {.states = {{typeid(AppState), state_}},
           .handler = [](shell::Call& c, const shell::AppHandle& app) { return dispatch_command(c, app); }});
  auto core = state_->core_app.lock();  // as a running install holds it
  constexpr int kCalls = 2'000;
  std::vector<int> answered;
  // get_view calls in a row share one place, and one View; any other
  // command ends the run.
  std::uint64_t places = 0;
  bool viewing = false;
  for (int i = 0; i < kCalls; ++i) {
    const bool view = i % 10 != 9 && i % 3;
    places += view ? !viewing : i % 10 != 9;
    viewing = view;
  }
  for (int i = 0; i < kCalls; ++i) {
    // Commands that answer without the lock are mixed in; the others must
    // keep their order among themselves.
    const char* text = i % 10 == 9 ? R"({"cmd":"start_install","args":{}})"
                       : i % 3    ? R"({"cmd":"get_view"})"
                                  : R"({"cmd":"save_settings","args":{"bandwidthLimit":5}})";
    shell_app.core->handle_message("main", true, text, [&answered, i](bool, std::string) { answered.push_back(i); });
  }
  const std::uint64_t locking = kCalls - kCalls / 10;
  wait_for_queue(places + 1);
  EXPECT_EQ(state_->core_app.queued(), places + 1);
  core.unlock();
  while (answered.size() < kCalls) shell_app.backend->pump();
  shell_app.app.runtime().wait_idle();
  std::vector<int> in_order;
  for (int i : answered)
    if (i % 10 != 9) in_order.push_back(i);
  ASSERT_EQ(in_order.size(), locking);
  int reorders = 0;
  for (std::size_t k = 1; k < in_order.size(); ++k) reorders += in_order[k] < in_order[k - 1];
  EXPECT_EQ(reorders, 0);
}

}  // namespace
}  // namespace tv::gui
