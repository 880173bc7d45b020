// Drives the real window program under Xvfb: a virtual display with a small
// window manager, and WebKit's WebDriver, which starts the program with its
// automation allowed (builds with tests only) and runs scripts in its page.
// The tests run inside a private D-Bus session (scripts/with-keyring), so
// the program's single-instance name is theirs alone.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support.h"
#include "util/json.h"

namespace tv::window_test {

namespace fs = std::filesystem;
using e2e::Child;
using platform::current_environment;
using platform::EnvBlock;
using platform::set_env_entry;

fs::path launcher_program();

// Xvfb on a display of its own, with openbox managing its windows.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const fs::path& dir);
  ~VirtualDisplay();
  const std::string& name() const { return name_; }  // ":N"
  // Runs an X client (xprop, xdotool, import) on this display; its stdout.
  std::string x(const std::vector<std::string>& command) const;
  void screenshot(const fs::path& png) const;
  // Whether the window manager has taken `window` (an X id) and shows it;
  // until then it may drop what is asked of the window.
  bool managed(const std::string& window) const;

 private:
  void start(const fs::path& dir);
  void stop();

  std::string name_;
  std::optional<Child> xvfb_, wm_;
};

// The environment for the program: its own data folder, this display,
// automation allowed, and aimed at the test's reference server if one runs.
EnvBlock launcher_env(const VirtualDisplay& display, const fs::path& data_dir);

// The answer of a bridge call made from the page.
struct Reply {
  bool ok = false;
  json::Value value;  // the result, or the error text as a string
  std::string text() const { return value.is_string() ? value.as_string() : json::write_compact(value); }
};

// One WebDriver session: the program started with `args`, driven until the
// session ends (the program is then ended too).
class Window {
 public:
  Window(const fs::path& out_dir, const EnvBlock& env, const std::vector<std::string>& args = {});
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Runs a function body in the page; `arguments` as WebDriver gives them.
  json::Value execute(const std::string& script, const json::Value& args = json::Array{});
  // The same for a body that calls arguments[arguments.length - 1] with its result.
  json::Value execute_async(const std::string& script, const json::Value& args = json::Array{});
  // window.thornvale.invoke(name, args) from the page.
  Reply invoke(const std::string& name, const std::string& args_json = "{}");
  // A raw message to the bridge's message handler, past the page-side wrapper.
  Reply post_raw(const std::string& message_js);
  // Reloads the page, as the web view's own Reload would; returns once the
  // new page has loaded.
  void reload();

  int webdriver_pid() const { return driver_->pid(); }
  // The program's process (a child of the WebDriver).
  int program_pid() const;

 private:
  json::Value request(const std::string& method, const std::string& path, const std::string& body = "");
  std::optional<Child> driver_;
  int port_ = 0;
  std::string session_;
};

// Whether a process holds `name` on the session bus.
bool bus_name_owned(const std::string& name);

// Waits until `pred` holds, polling; fails the test after `limit` (a bound
// far beyond what a working program needs, never a timing assumption).
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace tv::window_test
