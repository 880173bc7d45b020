// A shell without a window system, for tests of the shell and of the
// programs on it: the portable Core with a backend that records what it is
// asked to do. The thread that makes the app is its main thread; work that
// other threads post to the main thread waits there until the test pumps.
#pragma once

#include <deque>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "shell/core.h"

namespace shell::testing {

class TestBackend final : public Backend {
 public:
  std::expected<void, std::string> start(Core&) override { return {}; }
  void run(std::function<void()> ready) override { ready(); }
  void create_windows() override;
  // Runs at once on the main thread, as a main loop would run work of its
  // own thread; queued from any other.
  void post(std::function<void()> fn) override;
  // Queued from any thread, the main one too; pump() runs it after the
  // work posted before it, whatever the delay, unless timers are held.
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void evaluate(const std::string& label, const std::string& script) override;
  void window_op(const std::string& label, WindowOp op) override;
  bool command(ShellCall&) override { return false; }

  // Runs what other threads posted, in order; main thread only.
  void pump();
  // While held, pump() leaves delayed work waiting; releasing runs it.
  void hold_timers(bool hold);
  std::size_t timers_waiting() const;
  // (window, script), from the one numbered `from` on.
  std::vector<std::pair<std::string, std::string>> scripts(std::size_t from = 0) const;
  std::size_t script_count() const;
  std::vector<std::string> window_ops() const;                       // "main:minimize", ...
  bool windows_created() const;

 private:
  const std::thread::id main_ = std::this_thread::get_id();
  mutable std::mutex m_;
  std::deque<std::function<void()>> posted_;
  std::deque<std::function<void()>> timed_;
  bool hold_timers_ = false;
  std::vector<std::pair<std::string, std::string>> scripts_;
  std::vector<std::string> window_ops_;
  bool created_ = false;
};

// No process is replaced or ended, and the known folders are fixed.
class TestPlatform final : public Platform {
 public:
  std::vector<std::string> own_arguments() override { return {"test-program", "--flag"}; }
  std::string own_executable() override { return "/opt/test/test-program"; }
  std::string restart(const std::string& executable, const std::vector<std::string>& args) override;
  [[noreturn]] void exit(int status) override;
  std::expected<std::filesystem::path, std::string> known_directory(std::string_view name,
                                                                    const std::string& app) override;
};

struct Answer {
  bool done = false;
  bool ok = false;
  std::string text;
};

// An event as a page's listener received it.
struct Delivered {
  std::string window;
  std::int64_t callback;
  std::string event;
  std::string payload;  // JSON text
  friend bool operator==(const Delivered&, const Delivered&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Delivered& d) {
    return out << d.window << ":" << d.callback << ":" << d.event << ":" << d.payload;
  }
};

struct TestApp {
  std::shared_ptr<Core> core;
  AppHandle app;
  TestBackend* backend;

  // A bridge message from `window`'s page; the answer as far as it has come
  // once the routing has returned (work posted by then is run first).
  Answer send(std::string_view text, const std::string& window = "main", bool local = true) const;
  // Registers a listener of `window`'s page for `event` under `callback`.
  void listen(const std::string& event, std::int64_t callback = 1, const std::string& window = "main") const;
  // What the pages' listeners have received so far, in delivery order.
  // From the script numbered `from_script` on, for a caller that polls.
  std::vector<Delivered> delivered(std::size_t from_script = 0) const;
  // The events of delivered(), as (name, payload).
  std::vector<std::pair<std::string, std::string>> events(std::size_t from_script = 0) const;
  std::vector<std::string> window_ops() const;
};

struct TestAppOptions {
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  std::vector<Plugin> plugins;
  CommandHandler handler;
  SetupHook setup;
  // Start up as the loop would (windows, setup hook, serving) at once.
  bool start = true;
};

// A window "main" at an absolute address when the configuration has none.
TestApp make_test_app(Config config = {}, TestAppOptions options = {});

}  // namespace shell::testing
