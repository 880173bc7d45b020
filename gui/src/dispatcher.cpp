#include "dispatcher.h"

#include <array>

#include <fmt/format.h>

#include "commands/commands.h"

namespace tv::gui {

namespace {

// A call's inputs: the application, the state and the argument object, with
// readers that give the texts the page relies on.
class Inputs {
 public:
  Inputs(const shell::AppHandle& app, AppState& state, const json::Value& args, std::string_view command)
      : app_(app), state_(state), args_(args), command_(command) {}

  const shell::AppHandle& app() const { return app_; }
  AppState& state() const { return state_; }

  std::expected<bool, std::string> boolean(std::string_view key) const { return required(key, json::read_bool); }
  std::expected<std::string, std::string> text(std::string_view key) const {
    return required(key, json::read_string);
  }
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
    return optional(key, json::read_string);
  }
  std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view key) const {
    return optional(key, json::read_u64);
  }
  std::expected<std::optional<bool>, std::string> optional_bool(std::string_view key) const {
    return optional(key, json::read_bool);
  }

 private:
  std::string invalid(std::string_view key, std::string_view why) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why);
  }
  template <typename F>
  auto required(std::string_view key, F read) const
      -> std::expected<typename decltype(read(std::declval<const json::Value&>()))::value_type, std::string> {
    const json::Value* v = args_.find(key);
    if (!v) return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
    auto r = read(*v);
    if (!r) return std::unexpected(invalid(key, r.error().message()));
    return std::move(*r);
  }
  template <typename F>
  auto optional(std::string_view key, F read) const
      -> std::expected<std::optional<typename decltype(read(std::declval<const json::Value&>()))::value_type>,
                       std::string> {
    const json::Value* v = args_.find(key);
    if (!v || v->is_null()) return std::nullopt;
    auto r = read(*v);
    if (!r) return std::unexpected(invalid(key, r.error().message()));
    return std::move(*r);
  }

  const shell::AppHandle& app_;
  AppState& state_;
  const json::Value& args_;
  std::string_view command_;
};

// Reads one argument into `out` or returns its error from the enclosing
// command runner.
#define TV_ARG(out, expr)                                         \
  do {                                                            \
    auto tv_arg_ = (expr);                                        \
    if (!tv_arg_) return std::unexpected(std::move(tv_arg_).error()); \
    out = std::move(*tv_arg_);                                    \
  } while (0)

struct Command {
  std::string_view name;
  CommandResult (*run)(const Inputs& in);
};

// Inputs are read in the table's order; a body runs only when all of them
// could be had, so a bad argument changes nothing.
constexpr std::array<Command, 15> kCommands{{
    {"get_view", [](const Inputs& in) { return get_view(in.state()); }},
    {"sign_in", [](const Inputs& in) { return sign_in(in.app(), in.state()); }},
    {"sign_out", [](const Inputs& in) { return sign_out(in.state()); }},
    {"server_status", [](const Inputs& in) { return server_status(in.state()); }},
    {"news", [](const Inputs& in) { return news(in.state()); }},
    {"save_settings",
     [](const Inputs& in) -> CommandResult {
       SaveSettingsArgs a;
       TV_ARG(a.channel, in.optional_text("channel"));
       TV_ARG(a.install_dir, in.optional_text("installDir"));
       TV_ARG(a.bandwidth_limit, in.optional_u64("bandwidthLimit"));
       TV_ARG(a.auto_update, in.optional_bool("autoUpdate"));
       return save_settings(in.state(), a);
     }},
    {"check_update", [](const Inputs& in) { return check_update(in.state()); }},
    {"start_install",
     [](const Inputs& in) -> CommandResult {
       bool verify;
       TV_ARG(verify, in.boolean("verify"));
       return start_install(in.app(), in.state(), verify);
     }},
    {"pause_install",
     [](const Inputs& in) -> CommandResult {
       bool paused;
       TV_ARG(paused, in.boolean("paused"));
       return pause_install(in.state(), paused);
     }},
    {"cancel_install", [](const Inputs& in) { return cancel_install(in.state()); }},
    {"rollback", [](const Inputs& in) { return rollback(in.state()); }},
    {"uninstall", [](const Inputs& in) { return uninstall(in.state()); }},
    {"launch", [](const Inputs& in) { return launch(in.app(), in.state()); }},
    {"open_site",
     [](const Inputs& in) -> CommandResult {
       std::string path;
       TV_ARG(path, in.text("path"));
       return open_site(in.app(), in.state(), path);
     }},
    {"self_update",
     [](const Inputs& in) -> CommandResult {
       bool install_now;
       TV_ARG(install_now, in.boolean("installNow"));
       return self_update(in.app(), in.state(), install_now);
     }},
}};

constexpr std::array<std::string_view, 15> kNames = [] {
  std::array<std::string_view, 15> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

const Command* find_command(std::string_view name) {
  // "news" is the shortest name, "cancel_install" the longest.
  if (name.size() < 4 || name.size() > 14) return nullptr;
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

void run_call(const Command& command, shell::Call& call, const shell::AppHandle& app) {
  std::shared_ptr<AppState> state = app.state<AppState>();
  if (!state) return call.responder.reject("the launcher's state is not available");
  auto args = json::parse(call.args);
  if (!args) return call.responder.reject(fmt::format("invalid args for command `{}`: {}", command.name,
                                                      args.error().message()));
  CommandResult result = command.run(Inputs(app, *state, *args, command.name));
  if (result) call.responder.resolve(json::write_compact(*result));
  else call.responder.reject(std::move(result).error());
}

}  // namespace

std::span<const std::string_view> command_names() { return kNames; }

bool dispatch_command(shell::Call& call, const shell::AppHandle& app) {
  const Command* command = find_command(call.name);
  if (!command) return false;
  app.runtime().spawn([command, call = std::move(call), app]() mutable { run_call(*command, call, app); });
  return true;
}

}  // namespace tv::gui
