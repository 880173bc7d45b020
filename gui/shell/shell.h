// A desktop web-view shell: one window per window description, each showing
// a page of the embedded asset table, a page-side bridge for commands and
// events, and a few plugins. It knows nothing of the program it hosts: the
// program registers a command handler and a setup hook and builds the shell
// with its configuration.
#pragma once

#include <any>
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <optional>
#include <typeindex>
#include <variant>
#include <utility>
#include <vector>

#include "config.h"
#include "tasks.h"

namespace shell {

class Core;

// The way to answer one call of the page, exactly once. Thread-safe: a task
// answers from its worker thread and the answer travels to the main thread.
// A responder that goes away unanswered rejects the call.
class Responder {
 public:
  // Called on the main thread with (true, JSON text) or (false, error text).
  // Without a Core (tests), called on the answering thread.
  using Sender = std::function<void(bool ok, std::string text)>;

  Responder() = default;
  Responder(std::shared_ptr<Core> core, Sender send);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  ~Responder();

  void resolve(std::string json);
  void reject(std::string text);
  bool answered() const { return !send_; }

 private:
  void answer(bool ok, std::string text);
  std::shared_ptr<Core> core_;
  Sender send_;
};

// One call of the page that names a command of the program.
struct Call {
  std::string name;
  std::string args;    // the JSON text of the call's argument object
  std::string window;  // label of the calling window
  Responder responder;
};

// A handle of a window; its operations run on the main thread and report
// nothing back (a missing window is ignored).
class WindowHandle {
 public:
  WindowHandle(std::shared_ptr<Core> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  void unminimize() const;
  void set_focus() const;
  void minimize() const;

 private:
  std::shared_ptr<Core> core_;
  std::string label_;
};

// The application as commands, tasks and plugins reach it; cheap to copy
// and usable from any thread.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // Sends an event to every listener of every web view, in emission order.
  // `payload` is a JSON text. Never blocks on the page.
  void emit(std::string_view event, std::string_view payload) const;

  // The window with this label, if the configuration has one.
  std::optional<WindowHandle> window(std::string_view label) const;

  // Runs `fn` on the main thread, soon.
  void run_on_main(std::function<void()> fn) const;

  TaskRuntime& runtime() const { return TaskRuntime::shared(); }

  // The program's shared object of this type, put in by Builder::manage.
  template <typename T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(typeid(T)));
  }

  // The opener plugin's way to show an address in the default browser; an
  // error text on failure.
  std::expected<void, std::string> open_url(const std::string& url) const;

  // The updater plugin's settings (JSON text), empty without the plugin.
  std::string updater_settings() const;

  // Replaces the process with a fresh start of its own executable and
  // arguments (the process plugin); returns only when that fails.
  std::string restart() const;

  const Config& config() const;

 private:
  std::shared_ptr<void> find_state(std::type_index type) const;
  std::shared_ptr<Core> core_;
};

// --- Plugins -----------------------------------------------------------------

// A second start of the program hands its arguments and working directory to
// the running one and ends; the running one calls `on_second_start`.
struct SingleInstancePlugin {
  std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)> on_second_start;
};
// The folder picker, the message box and the OK/Cancel question; the page's
// alert and confirm become the native dialogs.
struct DialogPlugin {};
// Opens addresses in the default browser; link clicks that open a new tab or
// are made with Ctrl or Shift go there too. `open` returns an error text.
struct OpenerPlugin {
  std::function<std::expected<void, std::string>(const std::string& url)> open;
};
// The self-update plugin: its settings come from the configuration's
// "updater" entry, its work from the program. `check` answers the newer
// version's text, or none; `download_and_install` puts it in place of the
// running program, which the page then restarts. Both run on a worker
// thread and may block; an error is a text. The page's updater.* commands
// answer through them.
struct UpdaterPlugin {
  std::function<std::expected<std::optional<std::string>, std::string>(const AppHandle&)> check;
  std::function<std::expected<void, std::string>(const AppHandle&)> download_and_install;
};
// Lets the page restart the program.
struct ProcessPlugin {};

using Plugin = std::variant<SingleInstancePlugin, DialogPlugin, OpenerPlugin, UpdaterPlugin, ProcessPlugin>;

// Takes over a call of a program command (returns true, and answers through
// the call's responder) or refuses it (false: "Command {} not found").
using CommandHandler = std::function<bool(Call& call, const AppHandle& app)>;
// Runs on the main thread once the windows exist; the page's calls wait
// until it has returned. An error stops the program.
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle& app)>;

class Shell;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& plugin(Plugin p);
  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  Builder& on_command(CommandHandler handler);
  Builder& on_setup(SetupHook hook);

  // Checks the configuration and starts the toolkit. A second start of a
  // single-instance program hands over to the running one here and ends the
  // process. The error is a description of what failed.
  std::expected<Shell, std::string> build(Config config) &&;

 private:
  Builder& manage_any(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<Core> core_;
};

class Shell {
 public:
  // Creates the windows, calls the setup hook and runs the event loop on this
  // (the main) thread until the last window closes; then ends the process.
  [[noreturn]] void run() &&;
  AppHandle handle() const { return AppHandle(core_); }

 private:
  friend class Builder;
  explicit Shell(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace shell
