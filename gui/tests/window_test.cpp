// The real window program under Xvfb, driven through its page: the window,
// the page's policy as the web view enforces it, the bridge's permissions,
// bad input, the single instance, the swap finished at start and the stop
// when the shell cannot be built.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "app_config.h"
#include "dispatcher.h"
#include "embedded.h"
#include "install/index.h"
#include "install/journal.h"
#include "window_driver.h"

namespace tv::window_test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// All tests of the suite share one virtual display, started once, while each test gets its own
// temporary folder for data and output. Each test must leave no program window behind, which the
// Window destructor works toward by killing the program's processes and waiting for the
// single-instance name to be released.
class WindowTest : public ::testing::Test {
 protected:
  // The display outlives every test. In TearDownTestSuite it is deleted before root_, because its
  // children write under root_.
  static void SetUpTestSuite() {
    root_ = new testing::TempDir;
    display_ = new VirtualDisplay(root_->path() / "display");
  }
  static void TearDownTestSuite() {
    delete display_;
    delete root_;
  }

  fs::path data() const { return tmp_ / "data"; }
  EnvBlock env() const { return launcher_env(*display_, data()); }
  // Returns the Window by value even though copying is deleted, relying on C++17 guaranteed copy
  // elision.
  Window open(const std::vector<std::string>& args = {}) { return Window(tmp_ / "out", env(), args); }
  // Screenshots go under the build tree, in one folder per test named after the test, so they
  // outlive the temporary folders.
  fs::path shots() const {
    return testing::binary_dir() / "gui" / "tests" / "screenshots" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  static testing::TempDir* root_;
  static VirtualDisplay* display_;
  testing::TempDir tmp_;
};

testing::TempDir* WindowTest::root_ = nullptr;
VirtualDisplay* WindowTest::display_ = nullptr;

// A size as the shell answers it (its keys sorted).
std::string size(int w, int h) { return fmt::format(R"({{"height":{},"width":{}}})", h, w); }

TEST_F(WindowTest, OpensOneWindowAsConfigured) {
  Window w = open();
  EXPECT_EQ(w.invoke("window.title").value, json::Value("Thornvale"));
  // The inner size starts at 1180 by 740, and the sizes later in this test are measured against
  // it.
  EXPECT_EQ(w.invoke("window.inner_size").text(), size(1180, 740));
  EXPECT_EQ(w.invoke("window.list").value, json::Value(json::Array{"main"}));
  EXPECT_EQ(w.invoke("window.is_maximizable").value, json::Value(true));
  EXPECT_EQ(w.invoke("window.is_resizable").value, json::Value(true));
  EXPECT_EQ(w.invoke("window.theme").value, json::Value("dark"));
  // After the page's first frames have been drawn.
  w.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)));");
  display_->screenshot(shots() / "window.png");

  // What the window manager sees: one window of that title, its minimum size.
  const std::string ids = display_->x({"xdotool", "search", "--name", "^Thornvale$"});
  // xdotool prints one id per line, so the newline count is the number of matching windows; ^ and
  // $ anchor the regex to the whole title.
  ASSERT_EQ(std::count(ids.begin(), ids.end(), '\n'), 1) << ids;
  const std::string id = ids.substr(0, ids.find('\n'));
  ASSERT_TRUE(eventually([&] { return display_->managed(id); }));
  EXPECT_THAT(display_->x({"xprop", "-id", id, "WM_NORMAL_HINTS"}), HasSubstr("minimum size: 940 by 600"));
  // Centred on the 1600 by 1000 screen.
  json::Value pos = w.invoke("window.inner_position").value;
  // The expected x is (1600 - 1180) / 2 = 210, with 2 pixels of slack.
  EXPECT_NEAR(std::stoi(pos.find("x")->as_number().text), (1600 - 1180) / 2, 2);

  // It cannot be made smaller than its minimum.
  display_->x({"xdotool", "windowsize", id, "500", "300"});
  // The resize is asynchronous. The test first waits until the size changes at all, then checks
  // that it stopped at the 940 by 600 minimum, not at the 500 by 300 that was asked for.
  EXPECT_TRUE(eventually([&] { return w.invoke("window.inner_size").text() != size(1180, 740); }));
  EXPECT_EQ(w.invoke("window.inner_size").text(), size(940, 600));
  // Maximising is the one window change the page may make.
  EXPECT_TRUE(w.invoke("window.toggle_maximize").ok);
  EXPECT_TRUE(eventually([&] { return w.invoke("window.is_maximized").value == json::Value(true); }));
}

TEST_F(WindowTest, ThePageRunsUnderThePolicyItWasSent) {
  // A server outside the policy, to show that the page never reaches it.
  httplib::Server outside;
  // The outside server counts every request, so hits stays 0 only if the image load never leaves
  // the web view.
  std::atomic<int> hits{0};
  outside.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("x", "image/png");
  });
  // bind_to_any_port picks a free loopback port before listening starts on another thread, so the
  // address is known before the page is given it.
  const int port = outside.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { outside.listen_after_bind(); });

  Window w = open();
  // The app element has content, so the page's own scripts have run.
  EXPECT_EQ(w.execute("return document.getElementById('app').textContent.length > 0"), json::Value(true));
  // The script collects policy violation events, injects an inline script and loads two images,
  // one from the outside server and one from a data URL. It answers 100 ms after both loads
  // settle, so that late violation events are counted too.
  json::Value seen = w.execute_async(R"(
    const done = arguments[arguments.length - 1];
    const violations = [];
    document.addEventListener('securitypolicyviolation',
        e => violations.push({directive: e.violatedDirective, policy: e.originalPolicy}));
    const load = (src) => new Promise(r => { const i = new Image(); i.onload = () => r('loaded');
        i.onerror = () => r('blocked'); i.src = src; });
    const s = document.createElement('script');
    s.textContent = 'window.inlineRan = true';
    document.head.appendChild(s);
    Promise.all([load(arguments[0]),
                 load('data:image/gif;base64,R0lGODlhAQABAAAAACH5BAEKAAEALAAAAAABAAEAAAICTAEAOw==')])
      .then(([outside, data]) => setTimeout(() => done({outside, data, inline: window.inlineRan === true,
          violations}), 100));
  )",
                                     json::Array{fmt::format("http://127.0.0.1:{}/x.png", port)});
  // The server thread ends once listen returns, so stop comes before join.
  outside.stop();
  serve.join();

  EXPECT_EQ(*seen.find("outside"), json::Value("blocked"));
  EXPECT_EQ(*seen.find("data"), json::Value("loaded"));
  EXPECT_EQ(*seen.find("inline"), json::Value(false));
  EXPECT_EQ(hits, 0);
  const json::Array& v = seen.find("violations")->as_array();
  // Exactly two violations are expected: the outside image under img-src and the inline script
  // under script-src-elem; the data image is allowed.
  ASSERT_EQ(v.size(), 2u) << json::write_compact(seen);
  std::vector<std::string> directives;
  for (const json::Value& e : v) directives.push_back(e.find("directive")->as_string());
  EXPECT_THAT(directives, ::testing::UnorderedElementsAre("img-src", "script-src-elem"));
  // The policy exactly as the web view received it with the page.
  std::string expected = gui::content_policy() + "; script-src 'self'";
  for (const std::string& h : gui::page_assets().script_hashes) expected += " " + h;
  EXPECT_EQ(v[0].find("policy")->as_string(), expected);
}

// The ids of the display's windows named `name`.
std::vector<std::string> windows_named(const VirtualDisplay& d, const std::string& name) {
  std::vector<std::string> ids;
  // --onlyvisible skips unmapped windows, so a dialog counts only once it is shown; blank lines
  // are dropped, so an empty search gives an empty list.
  std::istringstream in(d.x({"xdotool", "search", "--onlyvisible", "--name", name}));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) ids.push_back(line);
  return ids;
}

TEST_F(WindowTest, ConfirmAndTheFolderPickerAreNativeDialogs) {
  Window w = open();
  const std::vector<std::string> main = windows_named(*display_, "^Thornvale$");
  ASSERT_EQ(main.size(), 1u);
  // Starts a page call that a native dialog answers; its result lands in window.answer.
  auto ask = [&](const std::string& call) {
    // The answer is wrapped as {v}, so a false or undefined result still differs from the null
    // that means no answer yet.
    w.execute("window.answer = undefined; (" + call + ").then(v => { window.answer = {v}; })");
  };
  // Finds a managed window with the given title that is not the main window; the confirm dialog
  // carries the same title as the main window, so it is told apart by id.
  auto dialog = [&](const std::string& title) {
    std::string id;
    EXPECT_TRUE(eventually([&] {
      for (const std::string& x : windows_named(*display_, title))
        if (x != main[0] && display_->managed(x)) id = x;
      return !id.empty();
    }));
    return id;
  };
  // Presses `key` in the dialog until the page has its answer: a key pressed
  // before the dialog takes input is lost, and none is pressed once the
  // dialog has gone.
  auto answer_with = [&](const std::string& title, const std::string& id, const std::string& key) {
    const auto answered = [&] { return !w.execute("return window.answer ?? null").is_null(); };
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!answered() && std::chrono::steady_clock::now() < end) {
      const std::vector<std::string> open = windows_named(*display_, title);
      // The key is sent only while the dialog is still listed, so a press never lands on the main
      // window after the dialog has closed.
      if (std::find(open.begin(), open.end(), id) != open.end())
        display_->x({"xdotool", "windowactivate", "--sync", id, "key", "--clearmodifiers", key});
      // Between presses the test waits up to 2 s for the answer, and the loop gives up after 60 s.
      eventually(answered, 2s);
    }
    json::Value a = w.execute("return window.answer ?? null");
    EXPECT_FALSE(a.is_null()) << "no answer to " << key;
    return a.is_null() ? json::Value() : *a.find("v");
  };

  // Return accepts the confirm, giving true; Escape dismisses it, giving false.
  for (auto [key, expected] : {std::pair("Return", true), std::pair("Escape", false)}) {
    ask("window.confirm('Roll back to the previous build?')");
    const std::string id = dialog("^Thornvale$");
    display_->screenshot(shots() / fmt::format("confirm-{}.png", key));
    EXPECT_EQ(answer_with("^Thornvale$", id, key), json::Value(expected)) << key;
  }

  ask("window.thornvale.invoke('dialog.open', {directory: true, title: 'Choose where to install Thornvale'})");
  const std::string picker = dialog("^Choose where to install Thornvale$");
  display_->screenshot(shots() / "folder-picker.png");
  EXPECT_EQ(answer_with("^Choose where to install Thornvale$", picker, "Escape"), json::Value());  // no choice
}

TEST_F(WindowTest, EveryProgramCommandIsReachable) {
  // The default browser: it turns the sign-in down at once through the
  // launcher's own listener, so sign_in ends without waiting for a player.
  const fs::path bin = tmp_ / "bin";
  // The fake opener appends each address it is asked to open to a file beside itself. For a
  // sign-in address it requests the redirect with error=access_denied and the same state; for any
  // other address the python step fails and no redirect is requested.
  e2e::write_script(bin / "xdg-open", R"(echo "$1" >> "$(dirname "$0")/opened"
python3 -c 'import sys, urllib.parse as u
q = u.parse_qs(u.urlsplit(sys.argv[1]).query)
print(q["redirect_uri"][0] + "?error=access_denied&state=" + u.quote(q["state"][0]))' "$1" | xargs curl -s -o /dev/null
)");
  EnvBlock e = env();
  // The script's folder goes first in PATH, so it shadows the system opener.
  set_env_entry(e, "PATH", bin.string() + ":" + std::getenv("PATH"));
  Window w(tmp_ / "out", e);
  // Every name of the dispatcher's table; the servers are out of reach, so
  // most answers are errors, but none is a refusal.
  const std::map<std::string, std::string> args = {{"start_install", R"({"verify":false})"},
                                                   {"pause_install", R"({"paused":false})"},
                                                   {"open_site", R"({"path":"/help"})"},
                                                   {"self_update", R"({"installNow":false})"}};
  // The count pins the dispatcher's table size, so adding a command fails here until this test and
  // its args map are updated.
  ASSERT_EQ(gui::command_names().size(), 15u);
  for (std::string_view command : gui::command_names()) {
    const std::string name(command);
    // Commands that reject empty arguments get valid ones from args; every other command gets {}.
    Reply r = w.invoke(name, args.contains(name) ? args.at(name) : "{}");
    // Only three kinds of failure are excluded: an unknown name, failed argument checks and
    // refusal. Errors from the unreachable servers are accepted.
    EXPECT_THAT(r.text(), ::testing::Not(HasSubstr("not found"))) << name;
    EXPECT_THAT(r.text(), ::testing::Not(::testing::StartsWith("invalid args"))) << name;
    EXPECT_THAT(r.text(), ::testing::Not(HasSubstr("refused"))) << name;
  }
  // The opener does not wait for the browser, which records the address when it gets to it.
  const auto opened = [&] { return fs::exists(bin / "opened") ? testing::read_file(bin / "opened") : std::string(); };
  EXPECT_TRUE(eventually([&] { return opened().find("/help") != std::string::npos; })) << opened();
  EXPECT_EQ(w.invoke("get_view").value.find("version")->as_string(), "0.1.0");
  // Names match exactly: a change of case or a trailing space each gives not found, and the name
  // is echoed as it was sent.
  EXPECT_EQ(w.invoke("Get_View").text(), "Command Get_View not found");
  EXPECT_EQ(w.invoke("get_view ").text(), "Command get_view  not found");
}

TEST_F(WindowTest, WindowChangesAndTheSaveDialogAreRefused) {
  Window w = open();
  for (std::string name : {"dialog.save", "window.close", "window.set_size", "window.minimize", "window.create",
                           "window.set_title", "process.exit"}) {
    // The arguments would suit a size or title change, so a refusal comes from missing permission,
    // not from bad input.
    Reply r = w.invoke(name, R"({"width":200,"height":200,"title":"x"})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text(), name + " not allowed: the page of window `main` has no permission for it");
  }
  // Nothing changed: the title, the size and the minimised state still hold their first values.
  EXPECT_EQ(w.invoke("window.title").value, json::Value("Thornvale"));
  EXPECT_EQ(w.invoke("window.inner_size").text(), size(1180, 740));
  EXPECT_EQ(w.invoke("window.is_minimized").value, json::Value(false));
  // Granted but not to be had here: a different answer.
  EXPECT_EQ(w.invoke("tray.create").text(), "tray.create is not available in this shell: this desktop has no tray");
  EXPECT_EQ(w.invoke("app.name").value, json::Value("Thornvale Launcher"));
  EXPECT_EQ(w.invoke("app.version").value, json::Value("0.1.0"));
}

TEST_F(WindowTest, BadInputIsRejectedAndTheProgramGoesOn) {
  Window w = open();
  // Arguments must be a JSON object; a number, null or an array each gets the same message, naming
  // the command.
  EXPECT_EQ(w.invoke("get_view", "5").text(), "the arguments of `get_view` must be a JSON object");
  EXPECT_EQ(w.invoke("get_view", "null").text(), "the arguments of `get_view` must be a JSON object");
  EXPECT_EQ(w.invoke("save_settings", "[1,2]").text(), "the arguments of `save_settings` must be a JSON object");
  // 3 << 20 is 3145728 characters, three times the 1048576-byte limit, so the message is refused
  // before any command runs.
  Reply huge = w.invoke("get_view", fmt::format(R"({{"x":"{}"}})", std::string(3 << 20, 'a')));
  EXPECT_FALSE(huge.ok);
  EXPECT_THAT(huge.text(), HasSubstr("refused: the limit is 1048576 bytes"));
  EXPECT_EQ(w.invoke("no.such_command").text(),
            "no.such_command not allowed: the page of window `main` has no permission for it");
  // None of these is a text holding a well-formed message: a number, null, text that is not JSON,
  // a JSON array, an object whose cmd is a number, and a plain object instead of text.
  for (std::string raw : {"42", "null", "'{'", "'[]'", "JSON.stringify({cmd: 7})", "({cmd: 'get_view'})"}) {
    Reply r = w.post_raw(raw);
    EXPECT_FALSE(r.ok) << raw;
    EXPECT_THAT(r.text(), HasSubstr("malformed bridge message")) << raw;
  }
  // The program still answers normally after all of the rejected input.
  EXPECT_EQ(w.invoke("app.name").value, json::Value("Thornvale Launcher"));
}

TEST_F(WindowTest, ANameWithANulIsNamedWhole) {
  Window w = open();
  // The 10-byte name has a NUL at index 8, and the expected 28-byte message holds it whole, so the
  // name was not cut short at the NUL.
  EXPECT_EQ(w.invoke(std::string("get_view\0x", 10)).text(), std::string("Command get_view\0x not found", 28));
  // An empty name is reported too, leaving two spaces where the name would go.
  EXPECT_EQ(w.invoke("").text(), "Command  not found");
}

TEST_F(WindowTest, AfterReloadsEachListenerHearsAnEventOnce) {
  Window w = open();
  // Each page listens the same way, so its callbacks get the same numbers.
  const std::string listen =
      "const done = arguments[arguments.length - 1];"
      "window.__heard = 0;"
      "window.thornvale.listen('test-ping', () => { window.__heard++; }).then(() => done(true));";
  // Two pages listen and are then reloaded, and a third page listens; the event must reach only
  // the third page's listener, once.
  for (int page = 0; page < 2; ++page) {
    ASSERT_EQ(w.execute_async(listen), json::Value(true));
    w.reload();
  }
  ASSERT_EQ(w.execute_async(listen), json::Value(true));
  EXPECT_TRUE(w.invoke("event.emit", R"({"event":"test-ping","payload":1})").ok);
  // Delivered before the answer; a moment more for any late duplicate.
  EXPECT_EQ(w.execute_async("const done = arguments[arguments.length - 1];"
                            "setTimeout(() => done(window.__heard), 200);"),
            json::Value(1));
}

TEST_F(WindowTest, APageFromALoopbackAddressReachesNothing) {
  httplib::Server other;
  other.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>elsewhere</title><p>not ours</p>", "text/html");
  });
  const int port = other.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { other.listen_after_bind(); });
  {
    EnvBlock e = env();
    // The start URL is a page from another loopback server, so the program loads content that is
    // not its own.
    set_env_entry(e, "THORNVALE_TEST_START_URL", fmt::format("http://127.0.0.1:{}/", port));
    Window w(tmp_ / "out", e);
    EXPECT_EQ(w.execute("return document.title"), json::Value("elsewhere"));
    // app.name is permitted for the program's own page, yet it is refused here as well, so the
    // refusal comes from where the page came from.
    for (std::string name : {"app.name", "event.listen", "get_view", "pause_install"})
      EXPECT_EQ(w.invoke(name, R"({"paused":true})").text(), name + " refused: the page is not the program's own content");
  }
  // The Window's scope has already closed, so the program is gone before the server stops.
  other.stop();
  serve.join();
}

TEST_F(WindowTest, ASecondStartFocusesTheFirstWindowAndEnds) {
  Window w = open();
  const std::string ids = display_->x({"xdotool", "search", "--name", "^Thornvale$"});
  const std::string id = ids.substr(0, ids.find('\n'));
  ASSERT_TRUE(eventually([&] { return display_->managed(id); }));
  // The window is minimised first, so the test can tell that the second start restored it.
  display_->x({"xdotool", "windowminimize", id});
  ASSERT_TRUE(eventually([&] { return w.invoke("window.is_minimized").value == json::Value(true); }));

  // A second launch in the same environment must exit with 0, leaving the first window restored,
  // focused and still the only one.
  e2e::Child second(launcher_program(), {"--staging", "--token-file", "/nonexistent"}, env(), tmp_ / "second");
  e2e::RunResult r = second.wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(eventually([&] { return w.invoke("window.is_minimized").value == json::Value(false); }));
  EXPECT_TRUE(eventually([&] { return w.invoke("window.is_focused").value == json::Value(true); }));
  const std::string after = display_->x({"xdotool", "search", "--name", "^Thornvale$"});
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1) << after;
}

TEST_F(WindowTest, APendingSwapIsFinishedBeforeTheFirstCommandIsAnswered) {
  const fs::path game = data() / "Game";
  // An old file in the game folder, a new one in staging and a saved journal together describe a
  // swap left unfinished.
  testing::write_file(game / "Thornvale.exe", "old");
  testing::write_file(staging_dir(game) / "Thornvale.exe", "new");
  Journal journal{"B2", {"Thornvale.exe"}, {}, {}};
  ASSERT_TRUE(save_journal(game, journal));
  const fs::path journal_file = game / std::string(kLauncherDirName) / "swap-journal.json";
  ASSERT_TRUE(fs::exists(journal_file));

  Window w = open();
  // The first answer must come after the swap: by then the journal is gone and the file holds the
  // staged content.
  Reply first = w.invoke("get_view");
  EXPECT_TRUE(first.ok) << first.text();
  EXPECT_FALSE(fs::exists(journal_file));
  EXPECT_EQ(testing::read_file(game / "Thornvale.exe"), "new");
}

TEST_F(WindowTest, AShellThatCannotBeBuiltStopsWithItsText) {
  EnvBlock e = env();
  // Without DISPLAY the program cannot open its window, so it must exit with a nonzero code and
  // exactly this line on stderr.
  set_env_entry(e, "DISPLAY", std::nullopt);
  e2e::Child c(launcher_program(), {}, e, tmp_ / "nodisplay");
  e2e::RunResult r = c.wait();
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.err, "run the Thornvale launcher: cannot open the display\n");
}

}  // namespace
}  // namespace tv::window_test
