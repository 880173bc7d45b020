/*
 * Implements the public types as thin forwards to one Core that Builder creates with the platform.
 * Builder collects plugins, managed states and hooks into that Core, and build() hands it the
 * configuration and backend before wrapping it in a Shell. Responders, handles and the Shell share
 * ownership of the Core, so it outlives every handle or responder still held.
 */
#include "shell.h"

#include <fmt/format.h>

#include "core.h"

namespace shell {

// --- Responder -----------------------------------------------------------------

Responder::Responder(std::shared_ptr<Core> core, Sender send) : core_(std::move(core)), send_(std::move(send)) {}

// Overwriting a responder that still has a sender rejects its pending call first, so that call is
// never left without an answer.
Responder& Responder::operator=(Responder&& o) noexcept {
  if (this != &o) {
    if (send_) answer(false, "the command ended without an answer");
    core_ = std::move(o.core_);
    send_ = std::move(o.send_);
  }
  return *this;
}

// A responder dropped unanswered rejects its call here. One that was moved from or already
// answered has no sender and sends nothing.
Responder::~Responder() {
  if (send_) answer(false, "the command ended without an answer");
}

void Responder::resolve(std::string json) { answer(true, std::move(json)); }
void Responder::reject(std::string text) { answer(false, std::move(text)); }

void Responder::answer(bool ok, std::string text) {
  if (!send_) return;
  // Clearing send_ before sending makes any later resolve or reject do nothing and turns
  // answered() true, so each call gets at most one answer.
  Sender send = std::exchange(send_, nullptr);
  // With no Core, the sender runs on the answering thread. Otherwise Core gets the sender and the
  // answer together.
  if (!core_) return send(ok, std::move(text));
  core_->answer(std::move(send), ok, std::move(text));
}

// --- Handles -------------------------------------------------------------------

void WindowHandle::unminimize() const { core_->window_op(label_, WindowOp::Unminimize); }
void WindowHandle::set_focus() const { core_->window_op(label_, WindowOp::Focus); }
void WindowHandle::minimize() const { core_->window_op(label_, WindowOp::Minimize); }

void AppHandle::emit(std::string_view event, std::string_view payload) const { core_->emit(event, payload); }

// Only labels named in the configuration give a handle. Whether that window is still open is not
// checked here.
std::optional<WindowHandle> AppHandle::window(std::string_view label) const {
  for (const WindowSpec& w : core_->config().windows)
    if (w.label == label) return WindowHandle(core_, w.label);
  return std::nullopt;
}

void AppHandle::run_on_main(std::function<void()> fn) const { core_->post(std::move(fn)); }

std::expected<void, std::string> AppHandle::open_url(const std::string& url) const { return core_->open_url(url); }

// With no updater plugin the result is "". With the plugin but no "updater" entry in the settings
// it is "{}".
std::string AppHandle::updater_settings() const {
  if (!core_->find_plugin<UpdaterPlugin>()) return "";
  const auto& settings = core_->config().plugin_settings;
  auto it = settings.find("updater");
  return it == settings.end() ? "{}" : it->second;
}

std::string AppHandle::restart() const { return core_->restart(); }

const Config& AppHandle::config() const { return core_->config(); }

std::shared_ptr<void> AppHandle::find_state(std::type_index type) const { return core_->find_state(type); }

// --- Builder and Shell ---------------------------------------------------------

Builder::Builder() : core_(std::make_shared<Core>(make_platform())) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin p) {
  core_->add_plugin(std::move(p));
  return *this;
}
Builder& Builder::manage_any(std::type_index type, std::shared_ptr<void> value) {
  core_->manage(type, std::move(value));
  return *this;
}
Builder& Builder::on_command(CommandHandler handler) {
  core_->on_command(std::move(handler));
  return *this;
}
Builder& Builder::on_setup(SetupHook hook) {
  core_->on_setup(std::move(hook));
  return *this;
}

// The rvalue qualifier fits the move below: on success the Core passes to the Shell and this
// Builder no longer holds it.
std::expected<Shell, std::string> Builder::build(Config config) && {
  if (auto ok = core_->build(std::move(config), make_backend()); !ok) return std::unexpected(ok.error());
  return Shell(std::move(core_));
}

void Shell::run() && { core_->run(); }

}  // namespace shell
