/*
 * Assembles the fixed shell configuration for the window program: one window, a content policy,
 * the page's granted commands, the updater's JSON settings, the icons and the page's assets.
 * granted_groups is the single list of permitted commands, and page_capability flattens it.
 * build_app_context calls page_capability, content_policy and updater_settings to fill one Config.
 * build_app_context_on_own_thread runs that same build on a new thread with a larger stack and
 * blocks until it ends, so its config matches a direct call.
 */
#include "app_config.h"

#include <pthread.h>

#include <fmt/format.h>

#include "config/build_config.h"
#include "embedded.h"
#include "util/json.h"

namespace tv::gui {

// Built once, on the first call, by a function-local static whose initialisation C++ makes safe
// across threads; every later call returns the same vector. The group order, and the order of
// names within each group, carry through unchanged to the capability's granted list.
const std::vector<GrantGroup>& granted_groups() {
  static const std::vector<GrantGroup> groups = {
      {"application information",
       {"app.name", "app.version", "app.identifier", "app.shell_version", "app.bundle_type",
        "app.multiple_windows", "app.listen", "app.unlisten"}},
      {"events", {"event.listen", "event.unlisten", "event.emit", "event.emit_to"}},
      {"window queries",
       {"window.list", "window.title", "window.theme", "window.scale_factor", "window.inner_position",
        "window.outer_position", "window.inner_size", "window.outer_size", "window.current_monitor",
        "window.primary_monitor", "window.available_monitors", "window.monitor_from_point",
        "window.cursor_position", "window.activity_name", "window.scene_identifier", "window.is_always_on_top",
        "window.is_closable", "window.is_decorated", "window.is_enabled", "window.is_focused",
        "window.is_fullscreen", "window.is_maximizable", "window.is_maximized", "window.is_minimizable",
        "window.is_minimized", "window.is_resizable", "window.is_visible", "window.toggle_maximize"}},
      {"web view queries", {"webview.list", "webview.position", "webview.size", "webview.toggle_inspector"}},
      {"paths",
       {"path.resolve_directory", "path.resolve", "path.normalize", "path.join", "path.dirname", "path.extname",
        "path.basename", "path.is_absolute"}},
      {"images", {"image.create", "image.from_bytes", "image.from_file", "image.pixels", "image.size"}},
      {"menus",
       {"menu.create", "menu.create_default", "menu.find_item", "menu.list_items", "menu.item_text",
        "menu.item_checked", "menu.item_enabled", "menu.append", "menu.prepend", "menu.insert", "menu.remove",
        "menu.remove_at", "menu.set_item_text", "menu.set_item_icon", "menu.set_item_accelerator",
        "menu.set_item_checked", "menu.set_item_enabled", "menu.popup", "menu.set_for_app", "menu.set_for_window",
        "menu.set_windows_menu", "menu.set_help_menu"}},
      {"tray",
       {"tray.create", "tray.find", "tray.remove", "tray.set_icon", "tray.set_template_icon",
        "tray.set_icon_and_template", "tray.set_menu", "tray.set_menu_on_left_click", "tray.set_temp_folder",
        "tray.set_title", "tray.set_tooltip", "tray.set_visible"}},
      {"resources", {"resources.close"}},
      {"native dialogs", {"dialog.open", "dialog.message"}},
      {"web addresses", {"opener.open_url"}},
      {"process", {"process.restart"}},
      {"self-update", {"updater.check", "updater.download", "updater.install", "updater.download_and_install"}},
  };
  return groups;
}

PageCapability page_capability() {
  PageCapability cap;
  // The grants apply only to the window labelled "main", the same label build_app_context gives
  // its one window.
  cap.windows = {"main"};
  cap.local_only = true;
  // The granted list is every group's commands joined end to end in order; a name listed in two
  // groups would appear twice, since nothing here removes duplicates.
  for (const GrantGroup& g : granted_groups())
    for (std::string_view c : g.commands) cap.granted.emplace_back(c);
  return cap;
}

// The placeholders are filled in order: both media origins go into img-src, the font style host
// into style-src and the font file host into font-src. default-src and connect-src are fixed text.
// Any change here must be matched by the exact string the policy test compares.
std::string content_policy() {
  // A host source is the origin as the build settings give it: "https://"
  // and the host in a release build, the loopback reference server in a
  // development build.
  return fmt::format(
      "default-src 'self'; img-src 'self' data: {} {}; style-src 'self' 'unsafe-inline' {}; font-src 'self' {}; "
      "connect-src ipc: http://ipc.localhost",
      build::kMediaOriginProduction, build::kMediaOriginStaging, kFontStyleHost, kFontFileHost);
}

std::string updater_settings() {
  json::Value settings = json::Value::object({
      {"endpoints", json::Array{std::string(build::kMediaOriginProduction) + "/launcher/latest.json"}},
      {"pubkey", build::kUpdaterPublicKey},
      {"windows", json::Value::object({{"installMode", "passive"}})},
  });
  return json::write_compact(settings);
}

// Every value comes from build constants or literals, plus the icons and the assets passed in,
// which are moved into the config.
ShellConfig build_app_context(AssetTable assets) {
  ShellConfig config;
  config.product_name = kProductName;
  config.version = build::kVersion;
  config.identifier = kIdentifier;
  config.package = {std::string(kProductName), build::kVersion, std::string(kProductName), "thornvale-launcher", {}};
  shell::WindowSpec main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Thornvale";
  main.width = 1180;
  main.height = 740;
  main.min_width = 940;
  main.min_height = 600;
  main.centred = true;
  main.dark = true;
  main.resizable = true;
  main.maximizable = true;
  main.background = {0x0f, 0x17, 0x14, 0xff};
  config.windows.push_back(std::move(main));
  config.content_policy = content_policy();
  config.assets = std::move(assets);
  config.capability = page_capability();
  config.icons = window_icons();
  // The updater settings are stored as JSON text under the key "updater"; emplace would keep an
  // existing entry, but this config is fresh.
  config.plugin_settings.emplace("updater", updater_settings());
  config.bridge_name = "thornvale";
  return config;
}

std::expected<ShellConfig, std::string> build_app_context_on_own_thread(AssetTable assets) {
  // Both members made by their own constructors, then the assets moved in:
  // GCC 12 at -O3 takes the aggregate form's `{}` for a config whose maps may
  // be destroyed uninitialised (-Wmaybe-uninitialized).
  struct Job {
    AssetTable assets;
    ShellConfig config;
  } job;
  job.assets = std::move(assets);
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    // 8 << 20 is 8 × 1,048,576 = 8,388,608 bytes, the 8 MiB stack. If setting the size fails, &&
    // short-circuits and no thread is created; either way the attribute object is destroyed once
    // creation has been tried.
    started = pthread_attr_setstacksize(&attr, 8 << 20) == 0 &&
              pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                    // A captureless lambda converts to the plain function pointer that
                    // pthread_create needs; the Job reaches it through the void* argument.
                    auto* j = static_cast<Job*>(p);
                    j->config = build_app_context(std::move(j->assets));
                    return nullptr;
                  },
                  &job) == 0;
    pthread_attr_destroy(&attr);
  }
  // A failed attribute setup and a failed thread creation give the same error text; no build has
  // run, and the moved assets are dropped along with job.
  if (!started) return std::unexpected("unable to create thread with 8MiB stack");
  // The thread writes into job, which lives on this function's stack, so this join must come
  // before job.config is read or job goes out of scope.
  pthread_join(thread, nullptr);
  return std::move(job.config);
}

}  // namespace tv::gui
