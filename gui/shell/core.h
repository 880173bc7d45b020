// The shell's inside, shared by its toolkit backends: the state behind an
// AppHandle, the routing of the page's bridge messages, event delivery and
// the commands that need no toolkit.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "shell.h"

namespace shell {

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

// What a toolkit provides. Everything but post() is called on the main thread.
class Backend {
 public:
  virtual ~Backend() = default;
  // Starts the toolkit; a second start of a single-instance program hands
  // over and ends the process in here.
  virtual std::expected<void, std::string> start(Core& core) = 0;
  // Creates the windows, calls the setup hook, runs the loop; returns when
  // the loop ends.
  virtual void run(Core& core) = 0;
  // Thread-safe: runs fn on the main thread soon, in the order of the calls.
  virtual void post(std::function<void()> fn) = 0;
  virtual void evaluate(const std::string& label, const std::string& script) = 0;
  virtual void window_op(const std::string& label, WindowOp op) = 0;
  // A shell command that needs the toolkit (windows, web views, dialogs);
  // false when this backend does not provide it.
  virtual bool command(ShellCall& call) = 0;
};

std::unique_ptr<Backend> make_gtk_backend();

struct Core : std::enable_shared_from_this<Core> {
  Config config;
  std::vector<Plugin> plugins;
  std::map<std::type_index, std::shared_ptr<void>> states;
  CommandHandler handler;
  SetupHook setup;
  std::unique_ptr<Backend> backend;  // none in a TestApp
  std::vector<std::string> argv;     // the process's own, for restart
  // The executable's path as it was at start: once a self-update has renamed
  // a new file over it, /proc/self/exe still names the old one.
  std::string executable;

  template <typename P>
  const P* find_plugin() const {
    for (const Plugin& p : plugins)
      if (auto* found = std::get_if<P>(&p)) return found;
    return nullptr;
  }

  // Main thread only.
  struct Listener {
    std::uint64_t id;
    std::string event;
    std::int64_t callback;
  };
  std::map<std::string, std::vector<Listener>, std::less<>> listeners;  // by window label
  std::uint64_t next_listener = 1;
  bool serving = false;  // the setup hook has returned
  struct Held {
    std::string window;
    bool local;
    std::string text;
    Responder reply;
  };
  std::vector<Held> held;

  // Events waiting for the main thread, in emission order.
  std::mutex events_m;
  std::vector<std::pair<std::string, std::string>> events;
  bool flush_posted = false;

  // TestApp recordings.
  mutable std::mutex test_m;
  std::vector<std::pair<std::string, std::string>> test_events;
  std::vector<std::string> test_window_ops;

  void post(std::function<void()> fn);
  void emit(std::string_view event, std::string payload, std::optional<std::string> target = std::nullopt);
  void flush_events();
  // A bridge message of a window's page, on the main thread. `local` says
  // whether the page is the program's own content.
  void handle_message(const std::string& window, bool local, std::string_view text, Responder reply);
  // Serves the messages held while the setup hook ran.
  void start_serving();

 private:
  void route(const std::string& window, bool local, std::string_view text, Responder reply);
  void shell_command(ShellCall call);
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
