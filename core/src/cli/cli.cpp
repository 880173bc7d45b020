/*
 * Parses the console command line, builds the App and runs one command. run_cli first strips the
 * valued options and --staging from anywhere in the argument list, then checks for help, then
 * takes the first remaining word as the command, with the first table entry as the default. The
 * App is created and given its folder and channel before the command word is checked, so an
 * unknown command fails only after that setup. cli_main turns the Result into the exit code and
 * the stderr report.
 */
#include "cli/cli.h"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>

#include "app/app.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "platform/process.h"
#include "platform/system.h"

namespace tv {

namespace {

#ifdef TV_TEST_HOOKS
// Test builds only: the end-to-end tests shorten the sign-in deadline and
// stand in for the volume's free space. Release builds never read these.
std::optional<std::uint64_t> env_number(const char* name) {
  // The whole value must be decimal digits: '250' gives 250. '250ms', '-1', an empty value or a
  // number too large for 64 bits give none, because from_chars fails or stops early.
  auto v = platform::env_var(name);
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

void apply_test_hooks(CommandOptions& options) {
  // Only what the variables set is overridden; without them the options keep their defaults.
  if (auto ms = env_number("THORNVALE_TEST_SIGNIN_DEADLINE_MS")) options.signin.deadline = std::chrono::milliseconds(*ms);
  if (auto free = env_number("THORNVALE_TEST_FREE_SPACE"))
    options.install.free_space = [n = *free](const std::filesystem::path&) -> Result<std::uint64_t> { return n; };
}
#endif

struct Command {
  std::string_view name;
  std::string_view summary;
  // A plain function pointer: lambdas without captures convert to it, which lets the table be
  // constexpr.
  Result<void> (*run)(App& app, const CommandOptions& options);
};

// The commands in the order the usage lists them; the first is the default.
constexpr Command kCommands[] = {
    {"status", "show the account's status and whether a token is held",
     [](App& app, const CommandOptions&) { return cmd_status(app); }},
    {"signin", "sign in through the web browser", cmd_signin},
    {"signout", "sign out", [](App& app, const CommandOptions&) { return cmd_signout(app); }},
    {"check", "tell whether the channel has a build to install",
     [](App& app, const CommandOptions&) { return cmd_check(app); }},
    {"install", "install or update the game",
     [](App& app, const CommandOptions& o) { return cmd_install(app, false, o); }},
    {"verify", "check every installed file and repair what is wrong",
     [](App& app, const CommandOptions& o) { return cmd_install(app, true, o); }},
    {"launch", "start the game", [](App& app, const CommandOptions&) { return cmd_launch(app); }},
    {"rollback", "go back to the build before the last update",
     [](App& app, const CommandOptions&) { return cmd_rollback(app); }},
    {"uninstall", "remove the game's files, keeping every other file",
     [](App& app, const CommandOptions&) { return cmd_uninstall(app); }},
};

struct OptionHelp {
  std::string_view name;
  std::string_view summary;
};

// Used only by usage_text; run_cli names each option itself, so adding an entry here does not make
// the option accepted.
constexpr OptionHelp kOptions[] = {
    {"--token-file <path>", "read the account token from this file instead of the credential store"},
    {"--dir <folder>", "install into and run from this game folder"},
    {"--channel <name>", "use this channel"},
    {"--build <build>", "install or verify this build of the channel instead of its current one"},
    {"--staging", "talk to the staging servers"},
    {"--help", "show this text"},
};

// 'help' counts only as the first word, '--help' anywhere. This runs after the options are taken
// out, so in 'help --dir x' and in '--dir x help' alike 'help' is first.
bool wants_help(const std::vector<std::string>& args) {
  return (!args.empty() && args.front() == "help") || std::find(args.begin(), args.end(), "--help") != args.end();
}

}  // namespace

std::string usage_text() {
  std::string out = "Usage: tv-launcher-cli [command] [options]\n\nCommands (the default is status):\n";
  // {:<11} pads each name to 11 columns, which leaves 'uninstall' (9 characters) two spaces before
  // its summary.
  for (const Command& c : kCommands) out += fmt::format("  {:<11}{}\n", c.name, c.summary);
  out += "\nOptions, before or after the command:\n";
  // 21 columns fit the longest option, '--token-file <path>' at 19 characters, plus two spaces.
  for (const OptionHelp& o : kOptions) out += fmt::format("  {:<21}{}\n", o.name, o.summary);
  return out;
}

std::optional<std::string> take_option(std::vector<std::string>& args, std::string_view name) {
  auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end()) return std::nullopt;
  // erase returns the element after the removed name. When the name was last there is no value,
  // but the name itself has still been removed.
  it = args.erase(it);
  if (it == args.end()) return std::nullopt;
  std::string value = std::move(*it);
  args.erase(it);
  return value;
}

Result<void> run_cli(std::vector<std::string> args) {
  // Each value is taken out together with its option, so '--dir install' leaves no 'install' word
  // to be read as the command.
  auto token_file = take_option(args, "--token-file");
  auto dir = take_option(args, "--dir");
  auto channel = take_option(args, "--channel");
  auto build = take_option(args, "--build");

  std::optional<Environment> override;
  // Only the first --staging is removed; a second one would stay and then be taken as the command
  // word.
  if (auto it = std::find(args.begin(), args.end(), "--staging"); it != args.end()) {
    args.erase(it);
    override = Environment::staging;
  }

  if (wants_help(args)) {
    write_stdout(usage_text());
    return {};
  }
  // With no words left the default is kCommands[0], 'status'; words after the command are ignored.
  std::string word = args.empty() ? std::string(kCommands[0].name) : args.front();
  // The search gives the end of the table when no name matches; that case is reported below, after
  // the App is built.
  const auto* command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                     [&](const Command& c) { return c.name == word; });

  AppServices services;
  if (token_file) services.token_file = platform::path_from_utf8(*token_file);
  App app = create_app(override, std::move(services));
  if (dir) {
    // The folder is saved for later runs, which may start anywhere: a
    // relative one is kept as the folder it names from here.
    if (dir->empty()) return fail("--dir names no folder: give the game folder's path");
    std::error_code ec;
    // absolute resolves a relative folder against the current directory now: 'games' run from
    // /home/u becomes /home/u/games.
    std::filesystem::path folder = std::filesystem::absolute(platform::path_from_utf8(*dir), ec);
    if (ec) return fail(Error::from_error_code(ec).context("the folder {}", *dir));
    app.settings.install_dir = std::move(folder);
  }
  if (channel) app.settings.channel = *channel;

  CommandOptions options;
  options.build = build;
#ifdef TV_TEST_HOOKS
  apply_test_hooks(options);
#endif

  // Checked last, so an empty --dir or a bad folder is reported ahead of an unknown command.
  if (command == std::end(kCommands)) return failf("unknown command {}", word);
  return command->run(app, options);
}

int cli_main(int argc, char** argv) {
  auto r = run_cli(platform::program_arguments(argc, argv));
  if (r) return 0;
  // Every failure, of the parsing or of the command, gives exit code 1, with the report on stderr.
  write_stderr("Error: " + r.error().report() + "\n");
  return 1;
}

}  // namespace tv
