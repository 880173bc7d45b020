/*
 * Routes each page call by name to its row in a fixed table of commands and answers it exactly
 * once. dispatch_command runs on the thread that receives the page's messages. It hands get_view
 * to its own batching, ends any open View batch, reserves the call's place in core_app's queue
 * when the command takes it, and spawns a task. That task, run_call, parses the argument text and
 * wraps the responder in a CommandCall. The row's start then reads the arguments through Inputs
 * before the body runs, and any reading error answers the call instead.
 */
#include "dispatcher.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/view.h"

namespace tv::gui {

namespace {

// A call's inputs: the application, the state and the argument object, with
// readers that give the texts the page relies on.
class Inputs {
 public:
  // Holds references only, to run_call's locals. It lives for one start call, and what a start
  // reads is moved out before the body takes over.
  Inputs(const shell::AppHandle& app, AppState& state, const json::Value& args, std::string_view command)
      : app_(app), state_(state), args_(args), command_(command) {}

  const shell::AppHandle& app() const { return app_; }
  AppState& state() const { return state_; }

  // A required key must be present and of the reader's type. Null counts as present, so
  // {"verify":null} fails with the reader's own type error.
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
  // Every argument error begins the same way, for example "invalid args `verify` for command
  // `start_install`: " followed by the reason.
  std::string invalid(std::string_view key, std::string_view why) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why);
  }
  // The value type comes from what the reader returns. json::read_bool gives an expected of bool,
  // so required yields expected<bool, std::string>.
  template <typename F>
  auto required(std::string_view key, F read) const
      -> std::expected<typename decltype(read(std::declval<const json::Value&>()))::value_type, std::string> {
    const json::Value* v = args_.find(key);
    // A missing key names the command and the key twice, once in the prefix and once in the
    // reason. The page relies on this exact text.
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
    // Absence and null are the same here, so save_settings leaves that setting as it is. A present
    // value of the wrong type is still an error.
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

// Reads a command's arguments and starts its body, which answers the call;
// an argument that cannot be read is returned, and the body never starts.
using Start = std::expected<void, std::string> (*)(const Inputs& in, CommandCall& call);

// One table row. start is null only for get_view, which dispatch_command sends down its own path.
struct Command {
  std::string_view name;
  Start start;
  // The body's first step waits for core_app: its place in the queue is
  // taken as the message arrives.
  bool takes_core = true;
};

// A start for a body that reads no arguments. Any keys the page sends are ignored, and the body
// always starts.
template <void (*Body)(CommandCall)>
constexpr Start kNoArgs = [](const Inputs&, CommandCall& call) -> std::expected<void, std::string> {
  Body(std::move(call));
  return {};
};

// Answers at once, without core_app.
template <typename F>
std::expected<void, std::string> answer_now(CommandCall& call, F body) {
  // Runs on the call's task. Whatever the body returns, value or error, is the answer.
  call.answer(body());
  return {};
}

// Inputs are read in the table's order; a body runs only when all of them
// could be had, so a bad argument changes nothing.
constexpr std::array<Command, 15> kCommands{{
    // Dispatched on its own (dispatch_get_view): calls that come together
    // share one View.
    {"get_view", nullptr, false},
    {"sign_in", kNoArgs<sign_in>},
    {"sign_out", kNoArgs<sign_out>},
    {"server_status", kNoArgs<server_status>},
    {"news", kNoArgs<news>},
    {"save_settings",
     [](const Inputs& in, CommandCall& call) -> std::expected<void, std::string> {
       // Each TV_ARG returns from this start at the first bad key, before save_settings runs, so
       // nothing is changed. channel is read first, so a bad channel is reported ahead of a bad
       // bandwidthLimit.
       SaveSettingsArgs a;
       TV_ARG(a.channel, in.optional_text("channel"));
       TV_ARG(a.install_dir, in.optional_text("installDir"));
       TV_ARG(a.bandwidth_limit, in.optional_u64("bandwidthLimit"));
       TV_ARG(a.auto_update, in.optional_bool("autoUpdate"));
       save_settings(std::move(call), a);
       return {};
     }},
    {"check_update", kNoArgs<check_update>},
    {"start_install",
     [](const Inputs& in, CommandCall& call) -> std::expected<void, std::string> {
       // takes_core is false. start_install only claims busy and spawns the install task, so it
       // answers without waiting behind core_app.
       bool verify;
       TV_ARG(verify, in.boolean("verify"));
       return answer_now(call, [&] { return start_install(in.app(), in.state(), verify); });
     },
     false},
    {"pause_install",
     [](const Inputs& in, CommandCall& call) -> std::expected<void, std::string> {
       bool paused;
       TV_ARG(paused, in.boolean("paused"));
       return answer_now(call, [&] { return pause_install(in.state(), paused); });
     },
     false},
    {"cancel_install",
     [](const Inputs& in, CommandCall& call) { return answer_now(call, [&] { return cancel_install(in.state()); }); },
     false},
    {"rollback", kNoArgs<rollback>},
    {"uninstall", kNoArgs<uninstall>},
    {"launch", kNoArgs<launch>},
    {"open_site",
     [](const Inputs& in, CommandCall& call) -> std::expected<void, std::string> {
       // An empty path is accepted. open_site appends it unchanged to the site base.
       std::string path;
       TV_ARG(path, in.text("path"));
       open_site(std::move(call), std::move(path));
       return {};
     }},
    {"self_update",
     [](const Inputs& in, CommandCall& call) -> std::expected<void, std::string> {
       bool install_now;
       TV_ARG(install_now, in.boolean("installNow"));
       self_update(std::move(call), install_now);
       return {};
     }},
}};

// Built at compile time in the table's order. command_names hands out this array.
constexpr std::array<std::string_view, kCommands.size()> kNames = [] {
  std::array<std::string_view, kCommands.size()> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

// The table's shortest and longest names: a name of another length is
// refused without any comparison.
constexpr std::size_t kShortestName = std::ranges::min(kNames, {}, &std::string_view::size).size();
// For this table the bounds are 4 ("news") and 14 ("cancel_install"). A 16-character name such as
// "newsnewsnewsnews" is therefore refused before any comparison.
constexpr std::size_t kLongestName = std::ranges::max(kNames, {}, &std::string_view::size).size();

// An exact, case-sensitive scan. It returns a pointer into the static table, which outlives every
// task that holds one.
const Command* find_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

void run_call(const Command& command, shell::Call& call, const shell::AppHandle& app, std::shared_ptr<AppState> state,
              std::optional<shell::AsyncMutex<App>::Place> place) {
  // Argument text that is not JSON at all rejects the call directly, before any command-specific
  // reading.
  auto args = json::parse(call.args);
  if (!args) return call.responder.reject(fmt::format("invalid args for command `{}`: {}", command.name,
                                                      args.error().message()));
  // Every answer, whether from the start or from the body, goes through this one callback. A value
  // is sent as compact JSON, so nullptr becomes "null". An error becomes a rejection with its
  // text.
  CommandCall body{app, std::move(state), [responder = std::move(call.responder)](CommandResult result) mutable {
                     if (result) responder.resolve(json::write_compact(*result));
                     else responder.reject(std::move(result).error());
                   },
                   std::move(place)};
  Inputs in(app, *body.state, *args, command.name);
  // A start fails only before it moves the call. body therefore still holds the responder and
  // answers it here with the argument error.
  if (auto started = command.start(in, body); !started) body.answer(std::unexpected(std::move(started).error()));
}

}  // namespace

std::span<const std::string_view> command_names() { return kNames; }

bool dispatch_command(shell::Call& call, const shell::AppHandle& app) {
  const Command* command = find_command(call.name);
  if (!command) return false;
  std::shared_ptr<AppState> state = app.state<AppState>();
  // Returns true after rejecting, since the name matched and the call has been answered.
  if (!state) {
    call.responder.reject("the launcher's state is not available");
    return true;
  }
  if (!command->start) {
    dispatch_get_view(std::move(call.responder), app, std::move(state));
    return true;
  }
  // Ends the open get_view batch. A get_view sent after this command then takes a new place behind
  // it, instead of joining a View built before it.
  close_view_batch(*state);
  // On the thread that receives the page's messages, in their order.
  std::optional<shell::AsyncMutex<App>::Place> place;
  // Reserved here, not in the task. Tasks run on several workers in any order, so reserving on the
  // receiving thread keeps the places in the order the page sent its messages.
  if (command->takes_core) place.emplace(state->core_app.reserve());
  app.runtime().spawn(
      [command, call = std::move(call), app, state = std::move(state), place = std::move(place)]() mutable {
        run_call(*command, call, app, std::move(state), std::move(place));
      });
  return true;
}

}  // namespace tv::gui
