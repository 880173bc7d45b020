#include "auth/signin.h"
#include "commands/commands.h"
#include "updater/updater.h"

namespace tv::gui {

namespace {

Environment current_environment(AppState& state) {
  auto core = state.core_app.lock();
  return core->settings.environment;
}

}  // namespace

CommandResult open_site(const shell::AppHandle& app, AppState& state, const std::string& path) {
  // The page passes paths of its own ("/help", "/news/{slug}"); the address
  // is the site base followed by it, unchanged.
  const std::string url = site_base(current_environment(state)) + path;
  if (auto opened = app.open_url(url); !opened) return std::unexpected(opened.error());
  return nullptr;
}

CommandResult self_update(const shell::AppHandle& app, AppState& state, bool install_now) {
  const Environment environment = current_environment(state);
  // The updater plugin's settings from the application configuration; the
  // built-in ones when the shell carries none.
  updater::UpdaterSettings settings = updater::configured_updater_settings();
  if (std::string configured = app.updater_settings(); !configured.empty()) {
    auto read = updater::read_updater_settings(configured, settings.version);
    if (!read) return std::unexpected(read.error().message());
    settings = std::move(*read);
  }
  auto updated = updater::run_self_update(settings, environment, install_now);
  if (!updated) return std::unexpected(updated.error().message());
  if (!*updated) return nullptr;
  if (!install_now) return json::Value(**updated);
  // The new launcher is in place: start it in place of this process. Only a
  // failed restart comes back here.
  return std::unexpected(app.restart());
}

}  // namespace tv::gui
