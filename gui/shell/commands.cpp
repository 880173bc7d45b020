// The shell's own commands that need no toolkit: application information,
// events, paths, resources, the opener, restart and the updater's slot.
#include <glib.h>

#include <filesystem>

#include <fmt/format.h>

#include "core.h"

namespace shell {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::expected<std::string, std::string> text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return std::unexpected(fmt::format("missing required key {}", key));
  if (!it->is_string()) return std::unexpected(fmt::format("key {} must be a string", key));
  return it->get<std::string>();
}

std::expected<std::vector<std::string>, std::string> texts_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return std::unexpected(fmt::format("key {} must be a list of strings", key));
  std::vector<std::string> out;
  for (const json& e : *it) {
    if (!e.is_string()) return std::unexpected(fmt::format("key {} must be a list of strings", key));
    out.push_back(e.get<std::string>());
  }
  return out;
}

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

std::string path_text(const fs::path& p) { return p.string(); }

// Known directories by the names the page uses.
std::expected<fs::path, std::string> known_directory(const std::string& name, const Config& config) {
  auto special = [](GUserDirectory d) -> std::expected<fs::path, std::string> {
    const char* dir = g_get_user_special_dir(d);
    if (!dir) return std::unexpected("the directory is not set on this desktop");
    return fs::path(dir);
  };
  const fs::path app = config.identifier;
  if (name == "home") return fs::path(g_get_home_dir());
  if (name == "config") return fs::path(g_get_user_config_dir());
  if (name == "data") return fs::path(g_get_user_data_dir());
  if (name == "local_data") return fs::path(g_get_user_data_dir());
  if (name == "cache") return fs::path(g_get_user_cache_dir());
  if (name == "temp") return fs::path(g_get_tmp_dir());
  if (name == "runtime") return fs::path(g_get_user_runtime_dir());
  if (name == "app_config") return fs::path(g_get_user_config_dir()) / app;
  if (name == "app_data" || name == "app_local_data") return fs::path(g_get_user_data_dir()) / app;
  if (name == "app_cache") return fs::path(g_get_user_cache_dir()) / app;
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "executable") return fs::read_symlink("/proc/self/exe").parent_path();
  return std::unexpected(fmt::format("unknown directory `{}`", name));
}

using Result = std::expected<json, std::string>;

Result path_command(const std::string& name, const json& args, const Config& config) {
  if (name == "path.resolve_directory") {
    auto dir = text_arg(args, "directory");
    if (!dir) return std::unexpected(dir.error());
    auto base = known_directory(*dir, config);
    if (!base) return std::unexpected(base.error());
    fs::path p = *base;
    if (auto sub = args.find("path"); sub != args.end() && sub->is_string()) p /= sub->get<std::string>();
    return path_text(p.lexically_normal());
  }
  if (name == "path.resolve" || name == "path.join") {
    auto parts = texts_arg(args, "paths");
    if (!parts) return std::unexpected(parts.error());
    fs::path p = name == "path.resolve" ? fs::current_path() : fs::path();
    for (const std::string& part : *parts) p /= part;
    return path_text(p.lexically_normal());
  }
  auto path = text_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  const fs::path p = *path;
  if (name == "path.normalize") return path_text(p.lexically_normal());
  if (name == "path.is_absolute") return p.is_absolute();
  if (name == "path.dirname") {
    if (!p.has_parent_path()) return std::unexpected("the path has no parent directory");
    return path_text(p.parent_path());
  }
  if (name == "path.extname") {
    if (!p.has_extension()) return std::unexpected("the path has no extension");
    return p.extension().string().substr(1);
  }
  if (name == "path.basename") {
    if (!p.has_filename()) return std::unexpected("the path has no base name");
    std::string base = p.filename().string();
    if (auto ext = args.find("ext"); ext != args.end() && ext->is_string()) {
      const std::string e = ext->get<std::string>();
      if (!e.empty() && base.size() > e.size() && base.ends_with(e)) base.resize(base.size() - e.size());
    }
    return base;
  }
  return std::unexpected("");
}

bool is_web_address(const std::string& url) {
  for (const char* scheme : {"http://", "https://", "mailto:", "tel:"})
    if (url.size() > std::strlen(scheme) && g_ascii_strncasecmp(url.c_str(), scheme, std::strlen(scheme)) == 0)
      return true;
  return false;
}

}  // namespace

void Core::shell_command(ShellCall call) {
  const std::string& name = call.name;
  const json& args = call.args;
  auto answer = [&](Result r) {
    if (r) call.reply.resolve(r->dump());
    else call.reply.reject(fmt::format("{}: {}", name, r.error()));
  };
  auto unavailable = [&](std::string_view why) {
    call.reply.reject(fmt::format("{} is not available in this shell: {}", name, why));
  };

  if (name == "app.name") return answer(json(config.product_name));
  if (name == "app.version") return answer(json(config.version));
  if (name == "app.identifier") return answer(json(config.identifier));
  if (name == "app.shell_version") return answer(json(std::string(kShellVersion)));
  if (name == "app.bundle_type") return answer(json(nullptr));  // not started from an installer bundle
  if (name == "app.multiple_windows") return answer(json(false));

  if (name == "event.listen" || name == "app.listen") {
    auto event = text_arg(args, "event");
    if (!event) return answer(std::unexpected(event.error()));
    if (!valid_event_name(*event)) return answer(std::unexpected(fmt::format("invalid event name `{}`", *event)));
    auto handler = args.find("handler");
    if (handler == args.end() || !handler->is_number_integer())
      return answer(std::unexpected("key handler must be a callback number"));
    const std::uint64_t id = next_listener++;
    listeners[call.window].push_back(Listener{id, *event, handler->get<std::int64_t>()});
    return answer(json(id));
  }
  if (name == "event.unlisten" || name == "app.unlisten") {
    auto id = args.find("eventId");
    if (id == args.end() || !id->is_number_unsigned()) return answer(std::unexpected("key eventId must be a number"));
    std::erase_if(listeners[call.window], [&](const Listener& l) { return l.id == id->get<std::uint64_t>(); });
    return answer(json(nullptr));
  }
  if (name == "event.emit" || name == "event.emit_to") {
    auto event = text_arg(args, "event");
    if (!event) return answer(std::unexpected(event.error()));
    if (!valid_event_name(*event)) return answer(std::unexpected(fmt::format("invalid event name `{}`", *event)));
    std::optional<std::string> target;
    if (name == "event.emit_to") {
      auto t = text_arg(args, "target");
      if (!t) return answer(std::unexpected(t.error()));
      target = *t;
    }
    auto payload = args.find("payload");
    emit(*event, payload == args.end() ? "null" : payload->dump(), target);
    return answer(json(nullptr));
  }

  if (name.starts_with("path.")) return answer(path_command(name, args, config));

  if (name == "resources.close") {
    // This shell hands the page no resources, so no id names one.
    return answer(std::unexpected(fmt::format("no resource {}", args.value("rid", json()).dump())));
  }

  if (name == "opener.open_url") {
    auto url = text_arg(args, "url");
    if (!url) return answer(std::unexpected(url.error()));
    // Only web, mail and telephone addresses: a file or program address
    // handed to the desktop's opener could start something.
    if (!is_web_address(*url)) return answer(std::unexpected(fmt::format("`{}` is not a web address", *url)));
    auto opened = AppHandle(shared_from_this()).open_url(*url);
    if (!opened) return answer(std::unexpected(opened.error()));
    return answer(json(nullptr));
  }

  if (name == "process.restart") {
    if (!find_plugin<ProcessPlugin>()) return unavailable("the process plugin is not registered");
    return answer(std::unexpected(AppHandle(shared_from_this()).restart()));
  }

  if (name.starts_with("updater.")) {
    const UpdaterPlugin* updater = find_plugin<UpdaterPlugin>();
    if (!updater) return unavailable("the updater plugin is not registered");
    // The feed and the download go over the network: never on the main thread.
    auto run = [&](auto work) {
      TaskRuntime::shared().spawn(
          [work = std::move(work), app = AppHandle(shared_from_this()), name, reply = std::move(call.reply)]() mutable {
            auto r = work(app);
            if (r) reply.resolve(r->dump());
            else reply.reject(fmt::format("{}: {}", name, r.error()));
          });
    };
    if (name == "updater.check" && updater->check) {
      return run([check = updater->check, current = config.version](const AppHandle& app) -> Result {
        auto found = check(app);
        if (!found) return std::unexpected(found.error());
        if (!*found) return json(nullptr);
        return json{{"version", **found}, {"currentVersion", current}};
      });
    }
    if (name == "updater.download_and_install" && updater->download_and_install) {
      return run([install = updater->download_and_install](const AppHandle& app) -> Result {
        auto done = install(app);
        if (!done) return std::unexpected(done.error());
        return json(nullptr);
      });
    }
    if (name == "updater.download" || name == "updater.install")
      return unavailable("it downloads and installs in one step, updater.download_and_install");
    return unavailable("the program gave the updater no backend for it");
  }

  if (name.starts_with("dialog.") && !find_plugin<DialogPlugin>())
    return unavailable("the dialog plugin is not registered");

  if (backend && backend->command(call)) return;

  if (name.starts_with("tray.")) return unavailable("this desktop has no tray");
  if (name.starts_with("menu.")) return unavailable("it makes no native menus");
  if (name.starts_with("image.")) return unavailable("it makes no native images");
  unavailable("the toolkit cannot answer it");
}

}  // namespace shell
