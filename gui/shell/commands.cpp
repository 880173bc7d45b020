// The shell's own commands that need no toolkit: application information,
// events, paths, resources, the opener, restart and the updater's slot. The
// rest go to the backend.
#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "core.h"

namespace shell {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using Result = std::expected<json, std::string>;

// Routes a page's named shell calls to handlers. Core::shell_command first looks the name up in a
// constant table. If the table has no match, it refuses dialog calls when no dialog plugin is
// registered, then offers the call to the backend. If the backend declines too, it rejects the
// call with a reason from a prefix list or a general one. Every handler replies through answer,
// which resolves with the JSON text of a success or rejects with the command name before the
// error. Listener state lives in Core, keyed by window, and updater commands finish on the shared
// task runtime rather than in the caller.
std::expected<std::string, std::string> text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return std::unexpected(fmt::format("missing required key {}", key));
  if (!it->is_string()) return std::unexpected(fmt::format("key {} must be a string", key));
  return it->get<std::string>();
}

// A missing key and a non-array give the same message, any non-string element rejects the whole
// list, and an empty array yields an empty vector.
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

// Only ASCII letters, digits and the characters - / : _ pass, so "window:close" is valid and "a b"
// is not. Reading each byte as unsigned char makes every byte above 127 fail.
bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

// Errors from text_arg pass through unchanged; only a present string is checked against the name
// rules.
std::expected<std::string, std::string> event_arg(const json& args) {
  auto event = text_arg(args, "event");
  if (event && !valid_event_name(*event)) return std::unexpected(fmt::format("invalid event name `{}`", *event));
  return event;
}

std::string path_text(const fs::path& p) { return p.string(); }

// The commands on one path argument.
template <Result (*F)(const fs::path& p, const json& args)>
Result on_path(const json& args) {
  // Only "path" is required here; F still receives all the arguments so it can read optional keys
  // such as ext.
  auto path = text_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  return F(fs::path(*path), args);
}

Result dirname(const fs::path& p, const json&) {
  // For "a/b.txt" this gives "a"; "b.txt" has no parent part and is rejected.
  if (!p.has_parent_path()) return std::unexpected("the path has no parent directory");
  return path_text(p.parent_path());
}

Result extname(const fs::path& p, const json&) {
  if (!p.has_extension()) return std::unexpected("the path has no extension");
  // extension() keeps its leading dot, which substr(1) drops, so "a/b.tar.gz" gives "gz".
  return p.extension().string().substr(1);
}

Result basename(const fs::path& p, const json& args) {
  if (!p.has_filename()) return std::unexpected("the path has no base name");
  std::string base = p.filename().string();
  if (auto ext = args.find("ext"); ext != args.end() && ext->is_string()) {
    const std::string e = ext->get<std::string>();
    // The suffix is cut only when the base is strictly longer than it: "x.txt" with ".txt" gives
    // "x", but ".txt" with ".txt" stays whole. A non-string ext is ignored.
    if (!e.empty() && base.size() > e.size() && base.ends_with(e)) base.resize(base.size() - e.size());
  }
  return base;
}

// Each part is appended with /=, so an absolute part replaces everything before it. The result is
// normalized lexically, so joining "a" and "../b" from an empty start gives "b".
Result join_paths(const json& args, fs::path start) {
  auto parts = texts_arg(args, "paths");
  if (!parts) return std::unexpected(parts.error());
  for (const std::string& part : *parts) start /= part;
  return path_text(start.lexically_normal());
}

}  // namespace

// The command table; a friend of Core.
struct ShellCommands {
  using Run = void (*)(Core& core, ShellCall& call);
  // shell_command matches name exactly, and the first matching entry in table order wins.
  struct Entry {
    std::string_view name;
    Run run;
  };

  // On success the JSON is sent as text via dump. On failure the reply reads, for example,
  // "path.dirname: the path has no parent directory".
  static void answer(ShellCall& call, Result r) {
    if (r) call.reply.resolve(r->dump());
    else call.reply.reject(fmt::format("{}: {}", call.name, r.error()));
  }
  static void unavailable(ShellCall& call, std::string_view why) {
    call.reply.reject(fmt::format("{} is not available in this shell: {}", call.name, why));
  }
  // A command answered from its arguments alone.
  template <Result (*F)(const json& args)>
  static void pure(Core&, ShellCall& call) {
    // Core is ignored, so these commands depend only on the call's arguments.
    answer(call, F(call.args));
  }
  template <Result (*F)(const Core& core, const json& args)>
  static void of_core(Core& core, ShellCall& call) {
    // The handler receives Core as const, so these commands only read configuration and platform
    // data.
    answer(call, F(core, call.args));
  }

  // Argument errors return before the counter moves, so rejected calls consume no id.
  static void listen(Core& core, ShellCall& call) {
    auto event = event_arg(call.args);
    if (!event) return answer(call, std::unexpected(event.error()));
    auto handler = call.args.find("handler");
    if (handler == call.args.end() || !handler->is_number_integer())
      return answer(call, std::unexpected("key handler must be a callback number"));
    // The post-increment hands out the counter's current value and keeps ids distinct across
    // windows. The page passes the id back as eventId to unlisten.
    const std::uint64_t id = core.next_listener_++;
    core.listeners_[call.window].push_back(Core::Listener{id, *event, handler->get<std::int64_t>()});
    answer(call, json(id));
  }
  // Only the calling window's listeners are searched, and an unknown id or window still answers
  // null, so a repeated unlisten succeeds.
  static void unlisten(Core& core, ShellCall& call) {
    auto id = call.args.find("eventId");
    if (id == call.args.end() || !id->is_number_unsigned())
      return answer(call, std::unexpected("key eventId must be a number"));
    if (auto list = core.listeners_.find(call.window); list != core.listeners_.end())
      std::erase_if(list->second, [&](const Core::Listener& l) { return l.id == id->get<std::uint64_t>(); });
    answer(call, json(nullptr));
  }
  // kToTarget selects event.emit_to, which also requires a target string; plain event.emit passes
  // an empty target.
  template <bool kToTarget>
  static void emit(Core& core, ShellCall& call) {
    auto event = event_arg(call.args);
    if (!event) return answer(call, std::unexpected(event.error()));
    std::optional<std::string> target;
    if constexpr (kToTarget) {
      auto t = text_arg(call.args, "target");
      if (!t) return answer(call, std::unexpected(t.error()));
      target = *t;
    }
    auto payload = call.args.find("payload");
    // A missing payload is forwarded as the text "null"; a present one is re-serialized.
    core.emit(*event, payload == call.args.end() ? "null" : payload->dump(), target);
    answer(call, json(nullptr));
  }

  // The base comes from the platform's directory for the given name and the app identifier. An
  // optional string "path" is appended, a non-string one is ignored, and the result is normalized
  // lexically.
  static Result resolve_directory(const Core& core, const json& args) {
    auto dir = text_arg(args, "directory");
    if (!dir) return std::unexpected(dir.error());
    auto base = core.platform_->known_directory(*dir, core.config().identifier);
    if (!base) return std::unexpected(base.error());
    fs::path p = *base;
    if (auto sub = args.find("path"); sub != args.end() && sub->is_string()) p /= sub->get<std::string>();
    return path_text(p.lexically_normal());
  }

  static void open_url(Core& core, ShellCall& call) {
    auto url = text_arg(call.args, "url");
    if (!url) return answer(call, std::unexpected(url.error()));
    // Only web, mail and telephone addresses: a file or program address
    // handed to the desktop's opener could start something.
    if (!is_web_address(*url)) return answer(call, std::unexpected(fmt::format("`{}` is not a web address", *url)));
    // Only addresses that pass the check above reach the opener, and an opener failure is returned
    // as the rejection.
    auto opened = core.open_url(*url);
    if (!opened) return answer(call, std::unexpected(opened.error()));
    answer(call, json(nullptr));
  }

  // When core.restart returns, its value is sent as the rejection text, so this command never
  // answers with a success.
  static void restart(Core& core, ShellCall& call) {
    if (!core.find_plugin<ProcessPlugin>()) return unavailable(call, "the process plugin is not registered");
    answer(call, std::unexpected(core.restart()));
  }

  // The feed and the download go over the network: never on the main thread.
  template <bool kInstall>
  static void update(Core& core, ShellCall& call) {
    // The two updater backends are optional independently, so each command checks only the one it
    // will call.
    const UpdaterPlugin* updater = core.find_plugin<UpdaterPlugin>();
    if (!updater) return unavailable(call, "the updater plugin is not registered");
    if (kInstall ? !updater->download_and_install : !updater->check)
      return unavailable(call, "the program gave the updater no backend for it");
    // The plugin is captured by value, along with the current version, an app handle sharing
    // Core's ownership and the moved call. The reply is therefore sent from the task after
    // shell_command has returned.
    TaskRuntime::shared().spawn([plugin = *updater, current = core.config().version,
                                 app = AppHandle(core.shared_from_this()), call = std::move(call)]() mutable {
      // A default Result holds a null JSON value, and each branch below assigns its own value
      // anyway.
      Result r;
      if constexpr (kInstall) {
        auto done = plugin.download_and_install(app);
        r = done ? Result(nullptr) : std::unexpected(done.error());
      } else {
        // A check error rejects; an empty result answers null, meaning no update; a found version
        // answers with both it and the current version.
        auto found = plugin.check(app);
        if (!found) r = std::unexpected(found.error());
        else if (!*found) r = nullptr;
        else r = json{{"version", **found}, {"currentVersion", current}};
      }
      answer(call, std::move(r));
    });
  }

  // The app.* and event.* listen entries share handlers, so listeners added under either name are
  // in the same per-window list.
  static constexpr auto kTable = std::to_array<Entry>({
      {"app.name", of_core<[](const Core& c, const json&) -> Result { return c.config().product_name; }>},
      {"app.version", of_core<[](const Core& c, const json&) -> Result { return c.config().version; }>},
      {"app.identifier", of_core<[](const Core& c, const json&) -> Result { return c.config().identifier; }>},
      {"app.shell_version", pure<[](const json&) -> Result { return std::string(kShellVersion); }>},
      // Not started from an installer bundle.
      {"app.bundle_type", pure<[](const json&) -> Result { return nullptr; }>},
      {"app.multiple_windows", pure<[](const json&) -> Result { return false; }>},
      {"app.listen", listen},
      {"app.unlisten", unlisten},
      {"event.listen", listen},
      {"event.unlisten", unlisten},
      {"event.emit", emit<false>},
      {"event.emit_to", emit<true>},
      {"path.resolve_directory", of_core<resolve_directory>},
      {"path.resolve", pure<[](const json& a) { return join_paths(a, fs::current_path()); }>},
      {"path.join", pure<[](const json& a) { return join_paths(a, fs::path()); }>},
      {"path.normalize", pure<on_path<[](const fs::path& p, const json&) -> Result { return path_text(p.lexically_normal()); }>>},
      {"path.is_absolute", pure<on_path<[](const fs::path& p, const json&) -> Result { return p.is_absolute(); }>>},
      {"path.dirname", pure<on_path<dirname>>},
      {"path.extname", pure<on_path<extname>>},
      {"path.basename", pure<on_path<basename>>},
      // This shell hands the page no resources, so no id names one.
      {"resources.close", pure<[](const json& a) -> Result {
         // A missing rid falls back to a null JSON value, so the message reads "no resource null".
         return std::unexpected(fmt::format("no resource {}", a.value("rid", json()).dump()));
       }>},
      {"opener.open_url", open_url},
      {"process.restart", restart},
      {"updater.check", update<false>},
      {"updater.download_and_install", update<true>},
      {"updater.download", [](Core&, ShellCall& call) {
         // Separate download and install steps are refused with a pointer to the combined command;
         // updater.install gets the same reply.
         unavailable(call, "it downloads and installs in one step, updater.download_and_install");
       }},
      {"updater.install", [](Core&, ShellCall& call) {
         unavailable(call, "it downloads and installs in one step, updater.download_and_install");
       }},
  });

  // What this shell answers for granted commands that neither the table nor
  // the backend provides.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kMissing{{
      {"tray.", "this desktop has no tray"},
      {"menu.", "it makes no native menus"},
      {"image.", "it makes no native images"},
  }};
};

// Order matters here. Table entries win over the backend, and the dialog check comes first, so the
// backend never sees dialog calls without the plugin. kMissing is consulted only after the backend
// declines, so a backend that handles tray, menu or image calls still answers them.
void Core::shell_command(ShellCall call) {
  for (const ShellCommands::Entry& e : ShellCommands::kTable)
    if (e.name == call.name) return e.run(*this, call);
  if (call.name.starts_with("dialog.") && !find_plugin<DialogPlugin>())
    return ShellCommands::unavailable(call, "the dialog plugin is not registered");
  if (backend_->command(call)) return;
  for (const auto& [prefix, why] : ShellCommands::kMissing)
    if (call.name.starts_with(prefix)) return ShellCommands::unavailable(call, why);
  ShellCommands::unavailable(call, "the toolkit cannot answer it");
}

}  // namespace shell
