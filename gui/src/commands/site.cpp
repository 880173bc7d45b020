#include "auth/signin.h"
#include "commands/commands.h"
#include "updater/install.h"
#include "updater/updater.h"

namespace tv::gui {

namespace {

// The updater plugin's settings from the application configuration; the
// built-in ones when the shell carries none.
std::expected<updater::UpdaterSettings, std::string> updater_settings(const shell::AppHandle& app) {
  updater::UpdaterSettings settings = updater::configured_updater_settings();
  if (std::string configured = app.updater_settings(); !configured.empty()) {
    auto read = updater::read_updater_settings(configured, settings.version);
    if (!read) return std::unexpected(read.error().message());
    settings = std::move(*read);
  }
  return settings;
}

// The updater plugin's own commands use the configured feed, as the shell's
// updater does; the self_update command asks the environment's instead.
std::expected<std::optional<std::string>, std::string> configured_update(const shell::AppHandle& app,
                                                                          bool install_now) {
  auto settings = updater_settings(app);
  if (!settings) return std::unexpected(settings.error());
  if (settings->endpoints.empty()) return std::unexpected(std::string("the updater settings name no feed"));
  std::filesystem::path executable;
  if (install_now) {
    auto running = updater::running_executable();
    if (!running) return std::unexpected(running.error().message());
    executable = std::move(*running);
  }
  auto updated = updater::run_self_update(*settings, settings->endpoints.front(), install_now, executable);
  if (!updated) return std::unexpected(updated.error().message());
  return std::move(*updated);
}

}  // namespace

shell::UpdaterPlugin updater_plugin() {
  return shell::UpdaterPlugin{
      .check = [](const shell::AppHandle& app) { return configured_update(app, false); },
      .download_and_install = [](const shell::AppHandle& app) -> std::expected<void, std::string> {
        auto installed = configured_update(app, true);
        if (!installed) return std::unexpected(installed.error());
        return {};
      },
  };
}

// Both read the environment under core_app, release it at once and do the
// rest without it.
void open_site(CommandCall call, std::string path) {
  std::move(call).core_then([path = std::move(path)](CommandCall call, CoreGuard core) {
    // The page passes paths of its own ("/help", "/news/{slug}"); the address
    // is the site base followed by it, unchanged.
    const std::string url = site_base(core->settings.environment) + path;
    core.unlock();
    if (auto opened = call.app.open_url(url); !opened) return call.answer(std::unexpected(opened.error()));
    call.answer(nullptr);
  });
}

namespace {

CommandResult self_update_in(const shell::AppHandle& app, Environment environment, bool install_now) {
  auto settings = updater_settings(app);
  if (!settings) return std::unexpected(settings.error());
  auto updated = updater::run_self_update(*settings, environment, install_now);
  if (!updated) return std::unexpected(updated.error().message());
  if (!*updated) return nullptr;
  if (!install_now) return json::Value(**updated);
  // The new launcher is in place: start it in place of this process. Only a
  // failed restart comes back here.
  return std::unexpected(app.restart());
}

}  // namespace

void self_update(CommandCall call, bool install_now) {
  std::move(call).core_then([install_now](CommandCall call, CoreGuard core) {
    const Environment environment = core->settings.environment;
    core.unlock();
    call.answer(self_update_in(call.app, environment, install_now));
  });
}

}  // namespace tv::gui
