/*
 * Records what the shell asks of its window backend and platform instead of showing anything.
 * Scripts, window operations and queued work are kept under one mutex, and queued work runs only
 * when pump is called. TestApp drives a Core built with these parts: send passes a message to the
 * Core and pumps so its answer arrives, and delivered turns the recorded delivery scripts back
 * into one entry per event and listener. make_test_app assembles that Core from a configuration
 * and options.
 */
#include "test_backend.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace shell::testing {

using nlohmann::json;

void TestBackend::create_windows() {
  std::lock_guard lock(m_);
  created_ = true;
}

void TestBackend::post(std::function<void()> fn) {
  // Work posted on the main thread runs at once. Work from other threads waits in posted_ until
  // pump.
  if (std::this_thread::get_id() == main_) return fn();
  std::lock_guard lock(m_);
  posted_.push_back(std::move(fn));
}

// The delay is ignored. Timed work runs only when pump finds no posted work and timers are not
// held.
void TestBackend::post_after(std::chrono::milliseconds, std::function<void()> fn) {
  std::lock_guard lock(m_);
  timed_.push_back(std::move(fn));
}

void TestBackend::pump() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(m_);
      // Posted work goes first. While timers are held only posted_ is read, so pump returns with
      // timers still waiting; otherwise timed_ is read once posted_ is empty.
      auto& queue = !posted_.empty() || hold_timers_ ? posted_ : timed_;
      if (queue.empty()) return;
      fn = std::move(queue.front());
      queue.pop_front();
    }
    // The function runs outside the lock so it may post again. The loop then picks that work up
    // before returning.
    fn();
  }
}

void TestBackend::hold_timers(bool hold) {
  {
    std::lock_guard lock(m_);
    hold_timers_ = hold;
  }
  // Releasing timers on the main thread runs the waiting ones at once.
  if (!hold && std::this_thread::get_id() == main_) pump();
}

std::size_t TestBackend::timers_waiting() const {
  std::lock_guard lock(m_);
  return timed_.size();
}

void TestBackend::evaluate(const std::string& label, const std::string& script) {
  std::lock_guard lock(m_);
  scripts_.emplace_back(label, script);
}

void TestBackend::window_op(const std::string& label, WindowOp op) {
  // Indexed by the WindowOp value, so this order must follow the enumerators' order.
  static constexpr const char* names[] = {"unminimize", "focus", "minimize"};
  std::lock_guard lock(m_);
  window_ops_.push_back(label + ":" + names[static_cast<int>(op)]);
}

std::vector<std::pair<std::string, std::string>> TestBackend::scripts(std::size_t from) const {
  std::lock_guard lock(m_);
  // A start past the end gives an empty list rather than an invalid range.
  return {scripts_.begin() + static_cast<std::ptrdiff_t>(std::min(from, scripts_.size())), scripts_.end()};
}

std::size_t TestBackend::script_count() const {
  std::lock_guard lock(m_);
  return scripts_.size();
}

std::vector<std::string> TestBackend::window_ops() const {
  std::lock_guard lock(m_);
  return window_ops_;
}

bool TestBackend::windows_created() const {
  std::lock_guard lock(m_);
  return created_;
}

std::string TestPlatform::restart(const std::string& executable, const std::vector<std::string>& args) {
  return fmt::format("restart of {} with {} arguments refused in tests", executable, args.size());
}

// Aborting makes a test that reaches an exit fail at once.
void TestPlatform::exit(int status) {
  std::fprintf(stderr, "the shell ended the test program with status %d\n", status);
  std::abort();
}

// Only "home" and "app_data" are known, as fixed paths under /home/test.
std::expected<std::filesystem::path, std::string> TestPlatform::known_directory(std::string_view name,
                                                                                const std::string& app) {
  if (name == "home") return std::filesystem::path("/home/test");
  if (name == "app_data") return std::filesystem::path("/home/test/.local/share") / app;
  return std::unexpected(fmt::format("unknown directory `{}`", name));
}

Answer TestApp::send(std::string_view text, const std::string& window, bool local) const {
  auto answer = std::make_shared<Answer>();
  // The answer is shared with the callback, so the callback can write it even if it runs after
  // send returns. If pump brings no answer, a default Answer is returned.
  core->handle_message(window, local, text, [answer](bool ok, std::string t) { *answer = {true, ok, std::move(t)}; });
  backend->pump();
  return *answer;
}

void TestApp::listen(const std::string& event, std::int64_t callback, const std::string& window) const {
  Answer a = send(json{{"cmd", "event.listen"}, {"args", {{"event", event}, {"handler", callback}}}}.dump(), window);
  if (!a.ok) {
    std::fprintf(stderr, "cannot listen to %s: %s\n", event.c_str(), a.text.c_str());
    std::abort();
  }
}

std::vector<Delivered> TestApp::delivered(std::size_t from_script) const {
  backend->pump();
  std::vector<Delivered> out;
  constexpr std::string_view kPrefix = "window.__shellDeliver('", kSuffix = "')";
  for (const auto& [window, script] : backend->scripts(from_script)) {
    std::string_view quoted = script;
    if (!quoted.starts_with(kPrefix) || !quoted.ends_with(kSuffix)) continue;
    quoted.remove_prefix(kPrefix.size());
    quoted.remove_suffix(kSuffix.size());
    std::string batch;
    // Undoes the script's escaping: a backslash followed by n or r gives a newline or carriage
    // return, and one followed by any other character gives that character. For example, a
    // backslash then a quote gives a quote. A lone trailing backslash is dropped.
    for (std::size_t at = 0; at < quoted.size();) {
      const std::size_t slash = std::min(quoted.find('\\', at), quoted.size());
      batch.append(quoted, at, slash - at);
      if (slash + 1 >= quoted.size()) break;
      const char c = quoted[slash + 1];
      batch += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
      at = slash + 2;
    }
    // Each event: [name, payload, callback, id, callback, id, ...]; read in
    // order, so each payload keeps the key order it was sent with.
    for (const nlohmann::ordered_json& e : nlohmann::ordered_json::parse(batch))
      for (std::size_t i = 2; i + 1 < e.size(); i += 2)
        out.push_back(Delivered{window, e[i].get<std::int64_t>(), e[0].get<std::string>(), e[1].dump()});
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> TestApp::events(std::size_t from_script) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (Delivered& d : delivered(from_script)) out.emplace_back(std::move(d.event), std::move(d.payload));
  return out;
}

std::vector<std::string> TestApp::window_ops() const {
  backend->pump();
  return backend->window_ops();
}

TestApp make_test_app(Config config, TestAppOptions options) {
  // With no windows configured, a single "main" window showing index.html of the asset origin is
  // added.
  if (config.windows.empty())
    config.windows.push_back(WindowSpec{.label = "main", .url = std::string(kAssetOrigin) + "/index.html"});
  auto core = std::make_shared<Core>(std::make_unique<TestPlatform>());
  for (Plugin& p : options.plugins) core->add_plugin(std::move(p));
  for (auto& [type, value] : options.states) core->manage(type, std::move(value));
  core->on_command(std::move(options.handler));
  core->on_setup(std::move(options.setup));
  auto backend = std::make_unique<TestBackend>();
  // The raw pointer is kept because ownership of the backend passes to the Core below.
  TestBackend* raw = backend.get();
  if (auto built = core->build(std::move(config), std::move(backend)); !built) {
    std::fprintf(stderr, "the test app's configuration is refused: %s\n", built.error().c_str());
    std::abort();
  }
  // Setup runs only when the options ask for a start, so a test can inspect the app before
  // start-up.
  if (options.start) core->start_up();
  AppHandle app(core);
  return TestApp{std::move(core), std::move(app), raw};
}

}  // namespace shell::testing
