// The routing of the page's bridge messages, without a toolkit.
#include "core.h"
#include "test_backend.h"

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using nlohmann::json;
using testing::Answer;
using testing::Delivered;
using testing::TestApp;

constexpr std::string_view kPage = "app://localhost/index.html";

// Builds the two-window configuration shared by the fixtures: `main` and `other` both load kPage,
// and the capability grants both windows the listed shell commands. Routing narrows the window
// list to `main` only.
Config two_windows() {
  Config config;
  config.windows.push_back(WindowSpec{.label = "main", .url = std::string(kPage)});
  config.windows.push_back(WindowSpec{.label = "other", .url = std::string(kPage)});
  config.product_name = "Product";
  // The third member is the set of granted shell command names, compared exactly. A dotted name
  // outside it (`window.close`, `no.such`, `APP.NAME`) is refused as not allowed rather than
  // reported as not found.
  config.capability = {{"main", "other"},
                       true,
                       {"app.name", "event.listen", "event.unlisten", "event.emit", "event.emit_to", "tray.create",
                        "path.join", "path.resolve_directory", "opener.open_url", "process.restart"}};
  return config;
}

// Fixture whose program handler records the argument text of each `known` call. It answers "done",
// leaves `dropped` unanswered and declines every other name. Routing(false) builds it without
// calling start_up, for BeforeStartUp.
class Routing : public ::testing::Test {
 protected:
  // The handler captures `this` and touches program_calls only when a message is sent, which
  // happens after both members have been constructed.
  explicit Routing(bool start = true) : test_(make(start)) {}

  TestApp make(bool start) {
    Config config = two_windows();
    // Only `main` keeps the grant, so the same command sent from `other` is refused, as
    // ShellCommandsNeed checks.
    config.capability.windows = {"main"};
    return testing::make_test_app(
        std::move(config), {.plugins = {DialogPlugin{}},
                            .handler = [this](Call& call, const AppHandle&) {
                              // Returning true without resolving lets the responder be destroyed
                              // unanswered; the core turns that into the rejection "the command
                              // ended without an answer".
                              if (call.name == "dropped") return true;  // the responder goes unanswered
                              // Declining a name makes the core answer "Command <name> not found";
                              // the Known case below shows the comparison is case-sensitive.
                              if (call.name != "known") return false;
                              // The arguments arrive as JSON text rewritten by the core:
                              // {"b":[1,2],"a":"x"} comes in as {"a":"x","b":[1,2]}, so key order
                              // is not kept.
                              program_calls.push_back(call.args);
                              // The resolved text reaches the page unchanged as Answer::text, here
                              // "\"done\"".
                              call.responder.resolve("\"done\"");
                              return true;
                            },
                            .start = start});
  }

  // Sends as if from a window's page; local=false stands for a page whose content is not the
  // program's own, which the core refuses before any routing.
  Answer send(std::string_view text, std::string window = "main", bool local = true) {
    return test_.send(text, window, local);
  }

  TestApp test_;
  // Argument text of each call that reached the handler, in arrival order.
  std::vector<std::string> program_calls;
};

TEST_F(Routing, ProgramCommandsGoToTheHandlerWithTheirArguments) {
  Answer a = send(R"({"cmd":"known","args":{"b":[1,2],"a":"x"}})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "\"done\"");
  ASSERT_EQ(program_calls.size(), 1u);
  // The message's keys b, a come back sorted as a, b, matching the ordering of nlohmann::json's
  // default object type.
  EXPECT_EQ(program_calls[0], R"({"a":"x","b":[1,2]})");
  // No arguments at all is an empty object.
  EXPECT_TRUE(send(R"({"cmd":"known"})").ok);
  EXPECT_EQ(program_calls.back(), "{}");

  // "Known" differs from "known" only in case, yet the handler declines it, so names are matched
  // exactly.
  Answer missing = send(R"({"cmd":"Known","args":{}})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "Command Known not found");
}

TEST_F(Routing, BadMessagesAreRejectedAndNothingRuns) {
  struct Case {
    std::string message;
    std::string error;
  };
  // The filler alone is kMaxMessageBytes long, so the whole message exceeds the limit by its JSON
  // wrapper and is refused for its size, with the actual byte count in the error.
  const std::string huge = R"({"cmd":"known","args":{"x":")" + std::string(kMaxMessageBytes, 'a') + R"("}})";
  // The cases show the checks in order: the text must parse as a JSON object, then `cmd` must be a
  // string, then `args`, if present, must be an object. The last check applies to shell commands
  // like app.name too. A truncated object counts as not JSON.
  const std::vector<Case> cases = {
      {"", "malformed bridge message: expected a JSON object"},
      {"not json", "malformed bridge message: expected a JSON object"},
      {"[1,2]", "malformed bridge message: expected a JSON object"},
      {R"({"cmd":"known")", "malformed bridge message: expected a JSON object"},
      {R"({"args":{}})", "malformed bridge message: no command name"},
      {R"({"cmd":5})", "malformed bridge message: no command name"},
      {R"({"cmd":"known","args":[1]})", "the arguments of `known` must be a JSON object"},
      {R"({"cmd":"known","args":null})", "the arguments of `known` must be a JSON object"},
      {R"({"cmd":"known","args":"x"})", "the arguments of `known` must be a JSON object"},
      {R"({"cmd":"app.name","args":7})", "the arguments of `app.name` must be a JSON object"},
      {huge, fmt::format("bridge message of {} bytes refused: the limit is 1048576 bytes", huge.size())},
  };
  // Every bad message must be answered at once (done) and as a rejection; substr(0, 40) keeps the
  // megabyte case out of failure output.
  for (const Case& c : cases) {
    Answer a = send(c.message);
    EXPECT_TRUE(a.done);
    EXPECT_FALSE(a.ok) << c.message.substr(0, 40);
    EXPECT_EQ(a.text, c.error) << c.message.substr(0, 40);
  }
  EXPECT_TRUE(program_calls.empty());
}

TEST_F(Routing, NamesTheProgramHasNotAreRejectedWhole) {
  // An empty name is a name no command has; one with a NUL is named in full.
  EXPECT_EQ(send(R"({"cmd":""})").text, "Command  not found");
  // The length 25 is needed because the literal holds a NUL that would otherwise end it. The JSON
  // escape becomes a real NUL byte and the error repeats the whole name, NUL and tail included.
  EXPECT_EQ(send(R"({"cmd":"known\u0000x"})").text, std::string("Command known\0x not found", 25));
  EXPECT_TRUE(program_calls.empty());
}

// Nested `depth` levels: arrays inside the arguments, or an event's payload.
std::string nested_message(std::size_t depth, std::string_view cmd = "known") {
  // Depth 3 gives "[[[]]]": depth openers followed by as many closers.
  const std::string levels = std::string(depth, '[') + std::string(depth, ']');
  // For event.emit the nesting goes into the payload, which the shell walks itself, rather than
  // into program arguments.
  if (cmd == "event.emit") return fmt::format(R"({{"cmd":"event.emit","args":{{"event":"e","payload":{}}}}})", levels);
  return fmt::format(R"({{"cmd":"{}","args":{{"a":{}}}}})", cmd, levels);
}

TEST_F(Routing, AMessageNestedTooDeepIsRejectedBeforeItIsWalked) {
  // 70,000 levels fit in the size limit and once overflowed the stack where
  // the arguments were written out again.
  for (std::string_view cmd : {"known", "event.emit"}) {
    // At two bytes per level, 70,000 levels is about 140 KB, under the size limit, so only the
    // depth check can refuse it.
    Answer deep = send(nested_message(70'000, cmd));
    EXPECT_TRUE(deep.done);
    EXPECT_FALSE(deep.ok);
    EXPECT_EQ(deep.text, "bridge message refused: it is nested deeper than 256 levels");
    // The message's object and the argument object are two of the levels.
    EXPECT_FALSE(send(nested_message(kMaxMessageDepth - 1, cmd)).ok) << cmd;
    // With the message object and the argument object, kMaxMessageDepth - 2 arrays reach exactly
    // kMaxMessageDepth, the deepest accepted; one more array is refused.
    EXPECT_TRUE(send(nested_message(kMaxMessageDepth - 2, cmd)).ok) << cmd;
  }
  // Only the accepted `known` message reaches the handler; the accepted event.emit is served by
  // the shell, not the program.
  EXPECT_EQ(program_calls.size(), 1u);
}

TEST(JsonDepth, CountsBracketsOutsideStringsOnly) {
  struct Case {
    std::string_view text;
    std::size_t depth;
  };
  // The cases pin the counting rules. Brackets inside strings are ignored, an escaped quote does
  // not end a string, and an escaped backslash does, so "[[]]" after it counts. Stray closers do
  // not cancel later openers, which gives 2 for "]]]][[".
  for (const Case& c : std::vector<Case>{{"", 0},
                                         {"5", 0},
                                         {"[]", 1},
                                         {R"({"a":[{}],"b":[[1]]})", 3},
                                         {R"(["[[[[", "\"[[["])", 1},
                                         {R"(["\\", [[]]])", 3},
                                         {"]]]][[", 2}}) {
    EXPECT_EQ(json_depth(c.text, 100), c.depth) << c.text;
  }
  // With a limit of 10, a thousand openers yield 11, one past the limit, rather than 1000.
  EXPECT_EQ(json_depth(std::string(1000, '['), 10), 11u);
}

TEST_F(Routing, ShellCommandsNeedTheGrantTheWindowAndLocalContent) {
  // app.name answers with the configured product_name as a JSON string.
  Answer name = send(R"({"cmd":"app.name"})");
  EXPECT_TRUE(name.ok);
  EXPECT_EQ(name.text, "\"Product\"");

  for (std::string_view refused : {"window.close", "window.set_size", "window.minimize", "dialog.save",
                                   "process.exit", "window.create", "no.such", "APP.NAME"}) {
    Answer a = send(fmt::format(R"({{"cmd":"{}"}})", refused));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, fmt::format("{} not allowed: the page of window `main` has no permission for it", refused));
  }
  // Granted, but not to this window.
  EXPECT_EQ(send(R"({"cmd":"app.name"})", "other").text,
            "app.name not allowed: the page of window `other` has no permission for it");
  // Content that is not the program's own reaches nothing, not even the program.
  EXPECT_EQ(send(R"({"cmd":"app.name"})", "main", false).text,
            "app.name refused: the page is not the program's own content");
  // The local-content check also comes before the program's handler, so `known` is refused and
  // program_calls stays empty.
  EXPECT_EQ(send(R"({"cmd":"known"})", "main", false).text, "known refused: the page is not the program's own content");
  EXPECT_TRUE(program_calls.empty());

  // Granted but beyond this shell: an error of its own, not a refusal.
  Answer tray = send(R"({"cmd":"tray.create"})");
  // tray.create is granted, so the check passes, but the test backend reports no tray; the answer
  // is a distinct "not available" error.
  EXPECT_FALSE(tray.ok);
  EXPECT_EQ(tray.text, "tray.create is not available in this shell: this desktop has no tray");
}

class BeforeStartUp : public Routing {
 protected:
  BeforeStartUp() : Routing(false) {}
};

// Before start_up a message is held: no answer, no handler call, no windows. start_up creates the
// windows, then runs the held call with its arguments.
TEST_F(BeforeStartUp, CallsWaitUntilTheSetupHookHasReturned) {
  Answer early = send(R"({"cmd":"known","args":{"n":1}})");
  EXPECT_FALSE(early.done);
  EXPECT_TRUE(program_calls.empty());
  EXPECT_FALSE(test_.backend->windows_created());
  test_.core->start_up();
  EXPECT_TRUE(test_.backend->windows_created());
  EXPECT_EQ(program_calls, std::vector<std::string>{R"({"n":1})"});
}

// Records the order of setup hook and program call. The setup line notes whether windows already
// exist, which proves the windows come first.
TEST(StartUp, CreatesTheWindowsThenCallsTheSetupHookThenServes) {
  std::vector<std::string> order;
  testing::TestBackend* backend = nullptr;
  TestApp test = testing::make_test_app(
      {}, {.handler = [&](Call& call, const AppHandle&) {
             order.push_back("call");
             call.responder.resolve("null");
             return true;
           },
           .setup = [&](const AppHandle&) -> std::expected<void, std::string> {
             order.push_back(backend->windows_created() ? "setup after the windows" : "setup before the windows");
             return {};
           },
           .start = false});
  // The setup hook dereferences backend, so it must be set before start_up runs the hook.
  backend = test.backend;
  std::promise<void> answered;
  // Sent before start_up, so the call is held and runs only after the setup hook, giving "call"
  // last in the order.
  test.core->handle_message("main", true, R"({"cmd":"x"})", [&](bool, std::string) { answered.set_value(); });
  test.core->start_up();
  EXPECT_THAT(order, ElementsAre("setup after the windows", "call"));
}

TEST_F(Routing, AResponderDroppedWithoutAnAnswerRejectsTheCall) {
  Answer a = send(R"({"cmd":"dropped"})");
  EXPECT_TRUE(a.done);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "the command ended without an answer");
}

TEST_F(Routing, ListenersRegisteredFromThePageAreValidated) {
  // The returned answer is ok and registers handler 3 on `main` for install-progress.
  EXPECT_TRUE(send(R"({"cmd":"event.listen","args":{"event":"install-progress","handler":3}})").ok);
  // Refused: an empty name, a name with a space or '<', a missing handler, and a handler given as
  // a string. Each error starts with "event.listen: ".
  for (std::string_view bad : {R"({"event":"","handler":1})", R"({"event":"a b","handler":1})",
                               R"({"event":"x<script>","handler":1})", R"({"event":"ok"})",
                               R"({"event":"ok","handler":"1"})"}) {
    Answer a = send(fmt::format(R"({{"cmd":"event.listen","args":{}}})", bad));
    EXPECT_FALSE(a.ok) << bad;
    EXPECT_THAT(a.text, HasSubstr("event.listen: ")) << bad;
  }
  test_.app.emit("install-progress", "1");
  // Only the valid registration receives the event; the refused ones registered nothing.
  EXPECT_THAT(test_.delivered(), ElementsAre(Delivered{"main", 3, "install-progress", "1"}));
}

TEST(Updater, ItsCommandsAnswerThroughTheProgramOffTheMainThread) {
  Config config;
  config.version = "0.1.0";
  config.capability = {{"main"}, true,
                       {"updater.check", "updater.download", "updater.install", "updater.download_and_install"}};
  const std::thread::id main = std::this_thread::get_id();
  // Starts true and is ANDed on every callback, so a single call on the main thread leaves it
  // false for good.
  std::atomic<bool> off_main{true};
  std::optional<std::string> offered = "0.2.0";
  TestApp test = testing::make_test_app(std::move(config), {.plugins = {UpdaterPlugin{
      .check = [&](const AppHandle&) -> std::expected<std::optional<std::string>, std::string> {
        off_main = off_main && std::this_thread::get_id() != main;
        return offered;
      },
      .download_and_install = [&](const AppHandle&) -> std::expected<void, std::string> {
        off_main = off_main && std::this_thread::get_id() != main;
        return std::unexpected(std::string("the signature does not verify"));
      }}}});
  // The promise is held by shared_ptr so the callback handed to the core owns it for as long as
  // the core keeps the callback.
  auto send = [&](std::string_view text) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto got = answer->get_future();
    test.core->handle_message("main", true, text, [answer](bool ok, std::string t) { answer->set_value({true, ok, t}); });
    // The answer comes from a worker and is sent on the main thread.
    while (got.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) test.backend->pump();
    return got.get();
  };
  // The check answer combines config.version as currentVersion with the offered version.
  EXPECT_EQ(send(R"({"cmd":"updater.check"})").text, R"({"currentVersion":"0.1.0","version":"0.2.0"})");
  offered.reset();
  // An empty optional from check is answered as JSON null.
  EXPECT_EQ(send(R"({"cmd":"updater.check"})").text, "null");
  Answer refused = send(R"({"cmd":"updater.download_and_install"})");
  EXPECT_FALSE(refused.ok);
  // A failure from the plugin is answered as a rejection prefixed with the command name.
  EXPECT_EQ(refused.text, "updater.download_and_install: the signature does not verify");
  // updater.download is granted but the plugin only does download and install together, so it is
  // answered as unavailable and names the command to use.
  EXPECT_EQ(send(R"({"cmd":"updater.download"})").text,
            "updater.download is not available in this shell: it downloads and installs in one step, "
            "updater.download_and_install");
  // Waits for every worker task to end before reading off_main, so no callback can still change
  // it.
  TaskRuntime::shared().wait_idle();
  EXPECT_TRUE(off_main);
}

// Events as the pages' listeners receive them, through the portable shell.
class Events : public ::testing::Test {
 protected:
  std::vector<std::string> opened;
  // The opener records URLs instead of opening them; ProcessPlugin serves process.restart through
  // the test platform.
  TestApp test_ = testing::make_test_app(
      two_windows(), {.plugins = {OpenerPlugin{[this](const std::string& url) -> std::expected<void, std::string> {
                        opened.push_back(url);
                        return {};
                      }},
                      ProcessPlugin{}}});
};

TEST_F(Events, EachLiveListenerGetsEachEventOnceInEmissionOrder) {
  test_.listen("progress", 7);
  test_.listen("done", 8);
  // listen(event, callback, window) registers as a page would; the window defaults to `main`.
  test_.listen("progress", 9, "other");
  // From a worker, as the install task emits: one script per window for the burst.
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) test_.app.emit("progress", std::to_string(i));
    test_.app.emit("done", R"({"ok":true})");
    // An event with no listener delivers nothing and adds no script.
    test_.app.emit("nobody-listens", "0");
  });
  worker.join();
  // Deliveries are grouped by window, all of main's before other's, because each window receives
  // the burst in its own script.
  EXPECT_THAT(test_.delivered(),
              ElementsAre(Delivered{"main", 7, "progress", "0"}, Delivered{"main", 7, "progress", "1"},
                          Delivered{"main", 7, "progress", "2"}, Delivered{"main", 8, "done", R"({"ok":true})"},
                          Delivered{"other", 9, "progress", "0"}, Delivered{"other", 9, "progress", "1"},
                          Delivered{"other", 9, "progress", "2"}));
  // Two scripts: one per window for the whole burst of five emissions.
  EXPECT_EQ(test_.backend->scripts().size(), 2u);
}

TEST_F(Events, AnswersFromAWorkerComeInTurnWithTheEventsEmittedAroundThem) {
  test_.listen("progress", 7);
  // What the page has had when each answer arrives: the events' scripts so far.
  std::vector<std::pair<std::string, std::size_t>> answers;
  // Each answer records its text and the number of scripts the page had received when it arrived.
  auto responder = [&](std::string name) {
    return Responder(test_.core, [&, name](bool, std::string text) {
      answers.emplace_back(name + " " + text, test_.backend->scripts().size());
    });
  };
  Responder first = responder("first"), second = responder("second");
  std::thread worker([&] {
    test_.app.emit("progress", "0");
    test_.app.emit("progress", "1");
    // Resolving on the worker only queues the answer for the main thread, after the two events
    // already queued.
    first.resolve("1");
    test_.app.emit("progress", "2");
    second.resolve("2");
  });
  worker.join();
  // After test_.delivered() both answers have arrived, each behind the events emitted before it.
  EXPECT_TRUE(answers.empty());  // nothing until the main thread's turn
  EXPECT_THAT(test_.delivered(), ElementsAre(Delivered{"main", 7, "progress", "0"}, Delivered{"main", 7, "progress", "1"},
                                             Delivered{"main", 7, "progress", "2"}));
  // The events before an answer reach the page before it, in one script.
  EXPECT_THAT(answers, ElementsAre(std::pair<std::string, std::size_t>{"first 1", 1},
                                   std::pair<std::string, std::size_t>{"second 2", 2}));
}

TEST_F(Events, AStreamWaitsForTheIntervalAfterADeliveryAndAnAnswerTakesItAlongAtOnce) {
  test_.listen("progress", 7);
  // With an hour-long interval, only releasing hold_timers can make a waiting timer fire.
  test_.core->set_event_interval(std::chrono::hours(1));  // no timer runs out while the test looks
  test_.backend->hold_timers(true);
  // Each emission comes from a fresh, joined thread, so it is queued for the main thread rather
  // than delivered at once.
  auto from_worker = [&](auto fn) { std::thread(fn).join(); };
  // Pumps the main-thread queue once, then counts scripts sent so far.
  auto scripts = [&] {
    test_.backend->pump();
    return test_.backend->scripts().size();
  };
  // Nothing was delivered lately: the first event goes at the next turn.
  from_worker([&] { test_.app.emit("progress", "0"); });
  EXPECT_EQ(scripts(), 1u);
  // Those that follow within the interval wait for it, under one timer,
  // however many turns of the loop come between them.
  for (int i = 1; i <= 3; ++i) {
    from_worker([&] { test_.app.emit("progress", std::to_string(i)); });
    // Events 1 to 3 arrive within the interval after the delivery of 0, so they wait however often
    // the loop is pumped.
    EXPECT_EQ(scripts(), 1u);
  }
  EXPECT_EQ(test_.backend->timers_waiting(), 1u);
  test_.backend->hold_timers(false);
  // Releasing the timer sends events 1 to 3 together as the second script.
  EXPECT_EQ(scripts(), 2u);
  EXPECT_THAT(test_.events(), ElementsAre(std::pair{"progress", "0"}, std::pair{"progress", "1"},
                                          std::pair{"progress", "2"}, std::pair{"progress", "3"}));
  // An answer is never held back: it goes at once, after the waiting events.
  test_.backend->hold_timers(true);
  std::optional<std::size_t> answered_after;
  Responder reply(test_.core, [&](bool, std::string) { answered_after = test_.backend->scripts().size(); });
  from_worker([&] {
    test_.app.emit("progress", "4");
    reply.resolve("null");
  });
  // The answer sends the waiting event 4 in a third script before itself, so its callback sees
  // three scripts.
  EXPECT_EQ(scripts(), 3u);
  EXPECT_EQ(answered_after, 3u);
  EXPECT_EQ(test_.events().back(), (std::pair<std::string, std::string>{"progress", "4"}));
  // The timer of the stream finds nothing left to send.
  test_.backend->hold_timers(false);
  // When the stream's timer fires, event 4 is already out, so no fourth script appears.
  EXPECT_EQ(scripts(), 3u);
}

TEST_F(Events, AnAnswerGivenWhileTheQueueIsDeliveredGoesOutWithTheEventsAfterIt) {
  test_.listen("progress", 7);
  std::vector<std::string> answered;
  Responder second(test_.core, [&](bool, std::string text) { answered.push_back("second " + text); });
  // This callback runs on the main thread during delivery; its emit and second.resolve are queued
  // behind event 3, which the worker queued earlier.
  Responder first(test_.core, [&](bool, std::string text) {
    answered.push_back("first " + text);
    // On the main thread, inside the delivery: a nested one.
    test_.app.emit("progress", "1");
    second.resolve("2");
  });
  std::thread([&] {
    test_.app.emit("progress", "0");
    first.resolve("1");
    test_.app.emit("progress", "3");
  }).join();
  // Event 3 precedes 1 because it was queued before first's answer was delivered; 1 and second's
  // answer go out in a later round.
  EXPECT_THAT(test_.events(), ElementsAre(std::pair{"progress", "0"}, std::pair{"progress", "3"},
                                          std::pair{"progress", "1"}));
  EXPECT_THAT(answered, ElementsAre("first 1", "second 2"));
}

TEST_F(Events, ABurstGoesInScriptsOfBoundedSizeEachPayloadWrittenOnceForItsListeners) {
  test_.listen("progress", 7);
  test_.listen("progress", 8);
  // 200-byte filler per payload, so 1000 events carry about 200 KB.
  const std::string filler(200, 'x');
  std::thread([&] {
    for (int i = 0; i < 1000; ++i) test_.app.emit("progress", fmt::format(R"({{"n":{},"f":"{}"}})", i, filler));
  }).join();
  const auto got = test_.delivered();
  // Two listeners times 1000 events; deliveries alternate 7, 8 with identical payloads.
  ASSERT_EQ(got.size(), 2000u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(got[2 * i].callback, 7);
    EXPECT_EQ(got[2 * i + 1].callback, 8);
    EXPECT_EQ(got[2 * i].payload, got[2 * i + 1].payload);
    EXPECT_THAT(got[2 * i].payload, HasSubstr(fmt::format(R"({{"n":{},)", i)));
  }
  const auto scripts = test_.backend->scripts();
  EXPECT_GT(scripts.size(), 2u);  // 200 KB of payloads
  std::size_t filled = 0;
  for (const auto& [window, script] : scripts) {
    // Every script stays under 70 KiB, so the burst is split across several scripts.
    EXPECT_LT(script.size(), 70u * 1024);
    // Searching from at + 1 counts each filler run once, because each run is exactly 200 bytes
    // between quotes; 1000 hits means each payload is written once for both listeners.
    for (auto at = script.find(filler); at != std::string::npos; at = script.find(filler, at + 1)) ++filled;
  }
  EXPECT_EQ(filled, 1000u);
}

TEST_F(Events, PayloadsReachThePageAsTheyWereSent) {
  test_.listen("toast", 7);
  // Payloads with quotes, backslashes, line breaks, non-ASCII bytes and an escaped NUL.
  const std::vector<std::string> payloads = {
      R"("it's")", R"("a \\ b \" c")", R"("line\nbreak\r\n")", "\"\xe2\x80\xa8 \xe2\x80\xa9 caf\xc3\xa9\"",
      R"({"a":["'",{"b":"\\'"}],"c":null})", R"("\u0000 ')x")"};
  for (const std::string& p : payloads) test_.app.emit("toast", p);
  std::vector<std::pair<std::string, std::string>> sent;
  // The expected form is each payload reparsed and dumped by ordered_json: key order kept,
  // whitespace removed.
  for (const std::string& p : payloads) sent.emplace_back("toast", nlohmann::ordered_json::parse(p).dump());
  EXPECT_EQ(test_.events(), sent);
  // Nothing in a payload ends the script's string early.
  for (const auto& [window, script] : test_.backend->scripts()) {
    // Each script is one call with a single-quoted string; the scan checks what lies between the
    // quotes.
    constexpr std::string_view kOpen = "window.__shellDeliver('", kClose = "')";
    const std::string_view inside =
        std::string_view(script).substr(kOpen.size(), script.size() - kOpen.size() - kClose.size());
    for (std::size_t i = 0; i < inside.size(); ++i) {
      EXPECT_NE(inside[i], '\n');
      EXPECT_NE(inside[i], '\r');
      // A backslash escapes the next character, so it is skipped; any other quote, CR or LF would
      // end the string early.
      if (inside[i] == '\\') ++i;
      else EXPECT_NE(inside[i], '\'') << inside;
    }
  }
}

TEST_F(Events, EmitToReachesTheTargetWindowOnlyAndEmitReachesEvery) {
  test_.listen("ping", 1);
  test_.listen("ping", 2, "other");
  // emit_to delivers only to the target window's listeners; an omitted payload is delivered as
  // null.
  EXPECT_TRUE(test_.send(R"({"cmd":"event.emit_to","args":{"target":"other","event":"ping","payload":[1]}})").ok);
  EXPECT_TRUE(test_.send(R"({"cmd":"event.emit","args":{"event":"ping"}})").ok);
  // Emitted on the main thread, each is delivered at once.
  EXPECT_THAT(test_.delivered(), ElementsAre(Delivered{"other", 2, "ping", "[1]"}, Delivered{"main", 1, "ping", "null"},
                                             Delivered{"other", 2, "ping", "null"}));
  // A missing target is refused with the missing key named.
  EXPECT_EQ(test_.send(R"({"cmd":"event.emit_to","args":{"event":"ping"}})").text,
            "event.emit_to: missing required key target");
}

TEST_F(Events, UnlistenStopsOneListenerOfItsOwnWindow) {
  // The answer's text is the event id of the new listener, used below to unlisten it.
  Answer first = test_.send(R"({"cmd":"event.listen","args":{"event":"e","handler":1}})");
  test_.listen("e", 2);
  Answer elsewhere = test_.send(R"({"cmd":"event.listen","args":{"event":"e","handler":3}})", "other");
  ASSERT_TRUE(first.ok && elsewhere.ok);
  // Another window's page cannot drop this one's listener.
  EXPECT_TRUE(test_.send(fmt::format(R"({{"cmd":"event.unlisten","args":{{"event":"e","eventId":{}}}}})", first.text),
                         "other").ok);
  // From `main` the same id removes handler 1; the earlier request from `other` answered ok but
  // removed nothing.
  EXPECT_TRUE(test_.send(fmt::format(R"({{"cmd":"event.unlisten","args":{{"event":"e","eventId":{}}}}})", first.text)).ok);
  // A negative id is refused with the same message as a non-number.
  EXPECT_EQ(test_.send(R"({"cmd":"event.unlisten","args":{"eventId":-1}})").text,
            "event.unlisten: key eventId must be a number");
  test_.app.emit("e", "0");
  EXPECT_THAT(test_.delivered(), ElementsAre(Delivered{"main", 2, "e", "0"}, Delivered{"other", 3, "e", "0"}));
}

TEST_F(Events, ANewDocumentDropsTheOldPagesListenersAndAnswers) {
  // Two reloads; each new page numbers its callbacks from 1 again.
  test_.listen("toast", 1);
  // page_loaded drops main's listeners, so each reload's callback 1 is new and only the last one
  // receives the event.
  test_.core->page_loaded("main");
  test_.listen("toast", 1);
  test_.core->page_loaded("main");
  test_.listen("toast", 1);
  test_.app.emit("toast", "\"hi\"");
  EXPECT_THAT(test_.delivered(), ElementsAre(Delivered{"main", 1, "toast", "\"hi\""}));

  // A call of the old page still running when the window moves on is
  // answered to no one.
  auto reply = std::make_shared<std::optional<std::string>>();
  Responder pending;
  // A separate app whose handler keeps the responder without answering, so the call is still
  // pending at reload.
  TestApp waiting = testing::make_test_app({}, {.handler = [&](Call& call, const AppHandle&) {
                                                 pending = std::move(call.responder);
                                                 return true;
                                               }});
  waiting.core->handle_message("main", true, R"({"cmd":"slow"})", [reply](bool, std::string t) { *reply = t; });
  // The reload comes before the answer, so the late resolve below is delivered to no one.
  waiting.core->page_loaded("main");
  pending.resolve("1");
  EXPECT_FALSE(reply->has_value());
}

TEST_F(Events, OpenUrlHandsOnlyWebAddressesToTheBrowser) {
  // Schemes compare case-insensitively; http, https, mailto and tel are passed to the opener.
  for (std::string_view url : {"https://example.org/x", "HTTP://example.org", "mailto:a@b.c", "Tel:123"})
    EXPECT_TRUE(test_.send(json({{"cmd", "opener.open_url"}, {"args", {{"url", url}}}}).dump()).ok) << url;
  // A file path, javascript, an http URL with no host and ftp are refused with the URL quoted in
  // the error.
  for (std::string_view url : {"file:///etc/passwd", "javascript:alert(1)", "http://", "ftp://x", "/usr/bin/x"}) {
    Answer a = test_.send(json({{"cmd", "opener.open_url"}, {"args", {{"url", url}}}}).dump());
    EXPECT_EQ(a.text, fmt::format("opener.open_url: `{}` is not a web address", url));
  }
  EXPECT_THAT(opened, ElementsAre("https://example.org/x", "HTTP://example.org", "mailto:a@b.c", "Tel:123"));
}

TEST_F(Events, RestartAndKnownFoldersGoThroughThePlatform) {
  // The test platform refuses restarts and reports the executable and argument count it was given.
  EXPECT_EQ(test_.send(R"({"cmd":"process.restart"})").text,
            "process.restart: restart of /opt/test/test-program with 2 arguments refused in tests");
  // The relative path is normalized under the home folder: a/../b becomes b.
  EXPECT_EQ(test_.send(R"({"cmd":"path.resolve_directory","args":{"directory":"home","path":"a/../b"}})").text,
            "\"/home/test/b\"");
}

TEST(NavigationPolicy, ThePageStaysItsOwnAndLinksGoToTheBrowser) {
  Config config;
  config.dev_url = "http://127.0.0.1:5174/";
  // The window's own start URL stays even though it is neither the asset origin nor dev_url.
  const std::string start = "http://test.invalid/start";
  struct Case {
    std::string_view url;
    Navigation expected;
  };
  for (const Case& c : std::vector<Case>{{"app://localhost/index.html", Navigation::Stay},
                                         {"http://127.0.0.1:5174/x", Navigation::Stay},
                                         {start, Navigation::Stay},
                                         {"about:blank", Navigation::Stay},
                                         {"https://example.org/news", Navigation::OpenOutside},
                                         {"HTTPS://example.org", Navigation::OpenOutside},
                                         {"mailto:help@example.org", Navigation::OpenOutside},
                                         {"app://localhost.evil/", Navigation::Refuse},
                                         {"file:///etc/passwd", Navigation::Refuse},
                                         {"javascript:alert(1)", Navigation::Refuse},
                                         {"data:text/html,hi", Navigation::Refuse}}) {
    EXPECT_EQ(navigation_policy(config, start, c.url), c.expected) << c.url;
  }
}

TEST_F(Routing, PathsAreAnswered) {
  Answer a = send(R"({"cmd":"path.join","args":{"paths":["/a/b","../c","d.txt"]}})");
  EXPECT_TRUE(a.ok);
  // The join is lexical: /a/b then ../c gives /a/c, then d.txt is appended.
  EXPECT_EQ(a.text, "\"/a/c/d.txt\"");
  EXPECT_EQ(send(R"({"cmd":"path.join","args":{"paths":"x"}})").text, "path.join: key paths must be a list of strings");
}

}  // namespace
}  // namespace shell

namespace shell {
namespace {

TEST(CheckConfig, AConfigurationTheShellCannotServeIsRefused) {
  const std::vector<std::uint8_t> none;
  // A single asset with an empty body; the window's relative URL index.html is found as
  // /index.html.
  const Asset docs[] = {{"/index.html", "text/html", none}};
  auto with = [&](auto change) {
    Config c;
    c.windows.push_back(WindowSpec{.label = "main", .url = "index.html"});
    c.assets.documents = docs;
    change(c);
    return check_config(c);
  };
  EXPECT_TRUE(with([](Config&) {}));
  // A start page on http is not looked up in the asset table.
  EXPECT_TRUE(with([](Config& c) { c.windows[0].url = "http://127.0.0.1:5174/"; }));
  EXPECT_EQ(with([](Config& c) { c.windows.clear(); }).error(), "the configuration has no window");
  EXPECT_EQ(with([](Config& c) { c.windows[0].url = "main.html"; }).error(),
            "the start page `main.html` of window `main` is not in the asset table");
  // A minimum width of 2000 exceeds the window's size, so the configuration is refused.
  EXPECT_EQ(with([](Config& c) { c.windows[0].min_width = 2000; }).error(),
            "window `main` is smaller than its minimum size");
  EXPECT_EQ(with([](Config& c) { c.bridge_name = "x'y"; }).error(), "`x'y` is not a valid bridge name");
}

TEST(LocalContent, IsTheAssetOriginOrTheConfiguredPageServer) {
  Config c;
  EXPECT_TRUE(is_local_url(c, "app://localhost/index.html"));
  EXPECT_TRUE(is_local_url(c, "app://localhost"));
  // A host that merely starts with localhost is not the asset origin.
  EXPECT_FALSE(is_local_url(c, "app://localhost.evil/index.html"));
  EXPECT_FALSE(is_local_url(c, "http://127.0.0.1:5174/"));
  c.dev_url = "http://127.0.0.1:5174/";
  EXPECT_TRUE(is_local_url(c, "http://127.0.0.1:5174/"));
  EXPECT_TRUE(is_local_url(c, "http://127.0.0.1:5174/assets/x.js"));
  // Port 51740 starts with the text of 5174 but is refused, so the whole origin is compared, not a
  // prefix.
  EXPECT_FALSE(is_local_url(c, "http://127.0.0.1:51740/"));
  EXPECT_FALSE(is_local_url(c, "http://127.0.0.1:5175/"));
}

}  // namespace
}  // namespace shell
