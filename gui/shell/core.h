// The portable shell behind an AppHandle: the start-up order, the routing of
// the page's bridge messages, permissions, events and the shell's own
// commands. It reaches the window system only through a Backend and the
// operating system only through a Platform; backends live in backends/, one
// folder each, and make_backend picks the one of this build.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <variant>
#include <nlohmann/json.hpp>

#include "shell.h"

namespace shell {

// This shell's version, which the page reads with app.shell_version.
inline constexpr std::string_view kShellVersion = "0.1.0";

// A bridge message larger than this is refused before it is read.
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;
// Nor is one nested deeper than this walked: reading, writing and freeing a
// JSON value recurse once per level, and a page's own messages nest a few.
inline constexpr std::size_t kMaxMessageDepth = 256;

// The deepest nesting of arrays and objects in a JSON text, found without
// parsing it (brackets inside strings do not count); the scan stops once
// past `limit`, so the answer is then limit + 1.
std::size_t json_depth(std::string_view text, std::size_t limit);

// A shell command's call as the routing hands it over; the command answers
// through `reply`, at once or later.
struct ShellCall {
  std::string name;
  nlohmann::json args;
  std::string window;
  Responder reply;
};

enum class WindowOp { Unminimize, Focus, Minimize };

class Core;

// What a window system provides. Everything but post() is called on the
// main thread. A backend implements these and nothing of the shell's logic:
// it tells the Core when its loop is ready, when a page sends a message and
// when a window loads a new document, and asks it whether to follow a link.
class Backend {
 public:
  virtual ~Backend() = default;
  // Starts the toolkit; a second start of a single-instance program hands
  // over to the running one (Core::second_start there) and ends the process
  // in here.
  virtual std::expected<void, std::string> start(Core& core) = 0;
  // Runs the loop until the last window closes; calls `ready` on the main
  // thread once, as soon as the loop runs.
  virtual void run(std::function<void()> ready) = 0;
  // Creates the configured windows, each loading its start page.
  virtual void create_windows() = 0;
  // Thread-safe: runs fn on the main thread soon, in the order of the calls,
  // ahead of drawing.
  virtual void post(std::function<void()> fn) = 0;
  // Thread-safe: runs fn on the main thread once `delay` has passed.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual void evaluate(const std::string& label, const std::string& script) = 0;
  virtual void window_op(const std::string& label, WindowOp op) = 0;
  // A shell command that needs the toolkit (windows, web views, dialogs);
  // false when this backend does not provide it.
  virtual bool command(ShellCall& call) = 0;
};

// The backend of this build (GTK 3 and WebKitGTK on Linux).
std::unique_ptr<Backend> make_backend();

// What the shell needs of the operating system.
class Platform {
 public:
  virtual ~Platform() = default;
  // The process's own arguments as it was started, and its executable's
  // path as it was at start (a self-update may rename a new file over it).
  virtual std::vector<std::string> own_arguments() = 0;
  virtual std::string own_executable() = 0;
  // Replaces the process with a fresh start of `executable`; returns only
  // when that fails, with the reason.
  virtual std::string restart(const std::string& executable, const std::vector<std::string>& args) = 0;
  // Ends the process at once, without waiting for running tasks.
  [[noreturn]] virtual void exit(int status) = 0;
  // A known folder by the name the page uses ("home", "app_data", ...);
  // `app` is the application identifier.
  virtual std::expected<std::filesystem::path, std::string> known_directory(std::string_view name,
                                                                            const std::string& app) = 0;
};

// The platform of this build.
std::unique_ptr<Platform> make_platform();

// What a window's page may navigate to: its own content and start page
// stay in the window; a web, mail or telephone address goes to the default
// browser; anything else goes nowhere.
enum class Navigation { Stay, OpenOutside, Refuse };
Navigation navigation_policy(const Config& config, std::string_view start_url, std::string_view url);

// An http, https, mailto or tel address, the scheme in any letter case,
// with something after it: what the opener hands to the default browser.
bool is_web_address(std::string_view url);

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(std::unique_ptr<Platform> platform);
  ~Core();

  // --- Building (before build(), on the main thread) -------------------------
  void add_plugin(Plugin p) { plugins_.push_back(std::move(p)); }
  void manage(std::type_index type, std::shared_ptr<void> value) { states_[type] = std::move(value); }
  void on_command(CommandHandler handler) { handler_ = std::move(handler); }
  void on_setup(SetupHook hook) { setup_ = std::move(hook); }
  // Checks the configuration and starts the backend.
  std::expected<void, std::string> build(Config config, std::unique_ptr<Backend> backend);
  // The loop, then the end of the process.
  [[noreturn]] void run();

  // --- What backends call, on the main thread --------------------------------
  // Once the loop runs: creates the windows, calls the setup hook and then
  // serves the page's calls, held until then. A failed hook ends the program.
  void start_up();
  // A bridge message of a window's page, answered once through `send` on
  // the main thread. `local` says whether the page is the program's own
  // content. An answer that comes after the window has loaded another
  // document is dropped: it would reach the new page's callbacks.
  void handle_message(const std::string& window, bool local, std::string_view text, Responder::Sender send);
  // A window has loaded a new document: the old page's listeners go, and
  // its calls still running are answered to no one.
  void page_loaded(const std::string& window);
  // A number that changes with every document a window loads.
  std::uint64_t page(std::string_view window) const;
  void second_start(std::vector<std::string> args, std::string cwd);

  // --- What handles and commands use -----------------------------------------
  const Config& config() const { return config_; }
  const std::vector<std::string>& own_arguments() const { return argv_; }
  template <typename P>
  const P* find_plugin() const {
    for (const Plugin& p : plugins_)
      if (auto* found = std::get_if<P>(&p)) return found;
    return nullptr;
  }
  std::shared_ptr<void> find_state(std::type_index type) const;
  // Thread-safe.
  void post(std::function<void()> fn);
  // The payload's bytes are copied into the queue before it returns.
  void emit(std::string_view event, std::string_view payload, std::optional<std::string> target = std::nullopt);
  void window_op(const std::string& label, WindowOp op);
  std::expected<void, std::string> open_url(const std::string& url) const;
  std::string restart();
  // Thread-safe: a command's answer, sent on the main thread in turn with
  // the events emitted before it.
  void answer(Responder::Sender send, bool ok, std::string text);
  // Delivers the events and answers queued so far, in their order: the
  // events between two answers go to the live listeners of every page in
  // scripts of about kScriptBytes per window; main thread.
  void flush_events();
  // Events that come less than this after the last delivery wait for the
  // rest of it and go with whatever follows them: a worker's steady stream
  // reaches a page as one script an interval, not one a turn of the loop.
  // An answer is never held: it goes at once, after the events before it.
  // Twenty deliveries a second: each one that changes what the page shows
  // costs a frame, paid for by the same machine as the work being reported.
  static constexpr std::chrono::milliseconds kEventInterval{50};
  void set_event_interval(std::chrono::milliseconds interval);  // tests

 private:
  void route(const std::string& window, bool local, std::string_view text, Responder reply);
  void serve_held();
  void shell_command(ShellCall call);
  friend struct ShellCommands;

  std::unique_ptr<Platform> platform_;
  std::unique_ptr<Backend> backend_;
  Config config_;
  std::vector<Plugin> plugins_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  CommandHandler handler_;
  SetupHook setup_;
  std::vector<std::string> argv_;
  std::string executable_;

  // Main thread only.
  struct Listener {
    std::uint64_t id;
    std::string event;
    std::int64_t callback;
  };
  std::map<std::string, std::vector<Listener>, std::less<>> listeners_;  // by window label
  std::map<std::string, std::uint64_t, std::less<>> pages_;             // by window label
  std::uint64_t next_listener_ = 1;
  std::uint64_t next_page_ = 1;
  bool serving_ = false;  // the setup hook has returned
  struct Held {
    std::string window;
    bool local;
    std::string text;
    Responder reply;
  };
  std::vector<Held> held_;

  // Events and answers waiting for the main thread, in their order. A
  // flood of calls answered together costs the main thread one turn of its
  // loop, as a burst of events does. An event's name, then its payload,
  // stand at `at` in its queue's text: a stream of events fills the same
  // memory burst after burst rather than allocating two texts each.
  struct Event {
    std::size_t at;
    std::size_t name_size;
    std::size_t payload_size;
  };
  struct Reply {
    Responder::Sender send;
    bool ok;
    std::string text;
  };
  struct Queue {
    std::vector<std::variant<Event, Reply>> items;
    std::string text;
  };
  // Sends a run of the queue's events to every page; main thread.
  void deliver(const Queue& queue, std::span<const std::variant<Event, Reply>> events);
  void post_flush();
  void run_flush(bool timer);
  std::mutex events_m_;
  Queue events_;
  static constexpr std::size_t kScriptBytes = 64 * 1024;
  bool flushing_ = false;      // main thread: a delivery runs
  bool flush_again_ = false;   // main thread: and another is asked for
  bool flush_posted_ = false;  // a flush is posted to run soon
  bool flush_timed_ = false;   // one waits for its interval
  std::optional<std::chrono::steady_clock::time_point> last_flush_;  // the last that carried events
  std::chrono::milliseconds event_interval_ = kEventInterval;
};

// The page-side scripts, injected at document start into every window's top
// frame: the bridge itself, then those of the registered plugins.
std::string page_scripts(const Core& core);

// Whether an address is the program's own content: the asset scheme or the
// configured page server.
bool is_local_url(const Config& config, std::string_view url);
inline constexpr std::string_view kAssetOrigin = "app://localhost";

// Checks a configuration before the toolkit starts; the error describes the
// first fault.
std::expected<void, std::string> check_config(const Config& config);

}  // namespace shell
