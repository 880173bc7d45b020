#include "shell.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "assets.h"
#include "core.h"

namespace shell {

// --- Responder -----------------------------------------------------------------

Responder::Responder(std::shared_ptr<Core> core, Sender send) : core_(std::move(core)), send_(std::move(send)) {}

Responder& Responder::operator=(Responder&& o) noexcept {
  if (this != &o) {
    if (send_) answer(false, "the command ended without an answer");
    core_ = std::move(o.core_);
    send_ = std::move(o.send_);
  }
  return *this;
}

Responder::~Responder() {
  if (send_) answer(false, "the command ended without an answer");
}

void Responder::resolve(std::string json) { answer(true, std::move(json)); }
void Responder::reject(std::string text) { answer(false, std::move(text)); }

void Responder::answer(bool ok, std::string text) {
  if (!send_) return;
  Sender send = std::exchange(send_, nullptr);
  if (!core_) return send(ok, std::move(text));
  core_->post([send = std::move(send), ok, text = std::move(text)]() mutable { send(ok, std::move(text)); });
}

// --- Handles -------------------------------------------------------------------

namespace {

void window_op(const std::shared_ptr<Core>& core, const std::string& label, WindowOp op) {
  if (!core->backend) {
    static constexpr const char* names[] = {"unminimize", "focus", "minimize"};
    std::lock_guard lock(core->test_m);
    core->test_window_ops.push_back(label + ":" + names[static_cast<int>(op)]);
    return;
  }
  core->post([core, label, op] { core->backend->window_op(label, op); });
}

}  // namespace

void WindowHandle::unminimize() const { window_op(core_, label_, WindowOp::Unminimize); }
void WindowHandle::set_focus() const { window_op(core_, label_, WindowOp::Focus); }
void WindowHandle::minimize() const { window_op(core_, label_, WindowOp::Minimize); }

void AppHandle::emit(std::string_view event, std::string payload) const { core_->emit(event, std::move(payload)); }

std::optional<WindowHandle> AppHandle::window(std::string_view label) const {
  for (const WindowSpec& w : core_->config.windows)
    if (w.label == label) return WindowHandle(core_, w.label);
  return std::nullopt;
}

void AppHandle::run_on_main(std::function<void()> fn) const { core_->post(std::move(fn)); }

std::expected<void, std::string> AppHandle::open_url(const std::string& url) const {
  const OpenerPlugin* opener = core_->find_plugin<OpenerPlugin>();
  if (!opener || !opener->open) return std::unexpected("no opener is registered");
  return opener->open(url);
}

std::string AppHandle::updater_settings() const {
  if (!core_->find_plugin<UpdaterPlugin>()) return "";
  auto it = core_->config.plugin_settings.find("updater");
  return it == core_->config.plugin_settings.end() ? "{}" : it->second;
}

std::string AppHandle::restart() const {
  if (core_->argv.empty()) return "the program's own arguments are unknown";
  std::vector<char*> argv;
  for (std::string& a : core_->argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(core_->executable.empty() ? "/proc/self/exe" : core_->executable.c_str(), argv.data());
  return fmt::format("cannot restart the program: {}", std::strerror(errno));
}

const Config& AppHandle::config() const { return core_->config; }

std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

// --- Builder and Shell ---------------------------------------------------------

Builder::Builder() : core_(std::make_shared<Core>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin p) {
  core_->plugins.push_back(std::move(p));
  return *this;
}
Builder& Builder::manage_any(std::type_index type, std::shared_ptr<void> value) {
  core_->states[type] = std::move(value);
  return *this;
}
Builder& Builder::on_command(CommandHandler handler) {
  core_->handler = std::move(handler);
  return *this;
}
Builder& Builder::on_setup(SetupHook hook) {
  core_->setup = std::move(hook);
  return *this;
}

namespace {

std::vector<std::string> own_arguments() {
  // /proc/self/cmdline holds the arguments as the process was started.
  std::vector<std::string> args;
  FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (!f) return args;
  std::string cur;
  for (int c; (c = std::fgetc(f)) != EOF;) {
    if (c == 0) {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(c));
    }
  }
  std::fclose(f);
  return args;
}

}  // namespace

std::expected<Shell, std::string> Builder::build(Config config) && {
  if (auto ok = check_config(config); !ok) return std::unexpected(ok.error());
  core_->config = std::move(config);
  core_->argv = own_arguments();
  char exe[4096];
  if (ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1); n > 0) core_->executable.assign(exe, n);
  core_->backend = make_gtk_backend();
  if (auto ok = core_->backend->start(*core_); !ok) return std::unexpected(ok.error());
  return Shell(std::move(core_));
}

void Shell::run() && {
  core_->backend->run(*core_);
  std::fflush(nullptr);
  // Tasks still running are not waited for.
  ::_exit(0);
}

std::expected<void, std::string> check_config(const Config& config) {
  if (config.windows.empty()) return std::unexpected("the configuration has no window");
  const std::string& name = config.bridge_name;
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }))
    return std::unexpected(fmt::format("`{}` is not a valid bridge name", name));
  for (const WindowSpec& w : config.windows) {
    if (w.label.empty()) return std::unexpected("a window has no label");
    if (w.width <= 0 || w.height <= 0)
      return std::unexpected(fmt::format("window `{}` has no size", w.label));
    if (w.min_width > w.width || w.min_height > w.height)
      return std::unexpected(fmt::format("window `{}` is smaller than its minimum size", w.label));
    const bool absolute = w.url.find("://") != std::string::npos;
    if (!absolute && !find_asset(config.assets, start_path(w.url)))
      return std::unexpected(fmt::format("the start page `{}` of window `{}` is not in the asset table", w.url, w.label));
  }
  return {};
}

bool is_local_url(const Config& config, std::string_view url) {
  auto under = [&](std::string_view origin) {
    return url.starts_with(origin) && (url.size() == origin.size() || url[origin.size()] == '/');
  };
  if (under(kAssetOrigin)) return true;
  if (config.dev_url) {
    std::string_view dev = *config.dev_url;
    while (dev.ends_with('/')) dev.remove_suffix(1);
    if (under(dev)) return true;
  }
  return false;
}

// --- TestApp -------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> TestApp::events() const {
  std::lock_guard lock(core->test_m);
  return core->test_events;
}

std::vector<std::string> TestApp::window_ops() const {
  std::lock_guard lock(core->test_m);
  return core->test_window_ops;
}

TestApp make_test_app(Config config, std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states) {
  auto core = std::make_shared<Core>();
  core->config = std::move(config);
  for (auto& [type, value] : states) core->states[type] = std::move(value);
  core->serving = true;
  AppHandle app(core);
  return TestApp{std::move(core), std::move(app)};
}

}  // namespace shell
