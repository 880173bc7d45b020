#include "cli/cli.h"

#include <algorithm>
#include <charconv>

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
  auto v = platform::env_var(name);
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

void apply_test_hooks(CommandOptions& options) {
  if (auto ms = env_number("THORNVALE_TEST_SIGNIN_DEADLINE_MS")) options.signin.deadline = std::chrono::milliseconds(*ms);
  if (auto free = env_number("THORNVALE_TEST_FREE_SPACE"))
    options.install.free_space = [n = *free](const std::filesystem::path&) -> Result<std::uint64_t> { return n; };
}
#endif

}  // namespace

std::optional<std::string> take_option(std::vector<std::string>& args, std::string_view name) {
  auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end()) return std::nullopt;
  it = args.erase(it);
  if (it == args.end()) return std::nullopt;
  std::string value = std::move(*it);
  args.erase(it);
  return value;
}

Result<void> run_cli(std::vector<std::string> args) {
  auto token_file = take_option(args, "--token-file");
  auto dir = take_option(args, "--dir");
  auto channel = take_option(args, "--channel");
  auto build = take_option(args, "--build");

  std::optional<Environment> override;
  if (auto it = std::find(args.begin(), args.end(), "--staging"); it != args.end()) {
    args.erase(it);
    override = Environment::staging;
  }

  AppServices services;
  if (token_file) services.token_file = platform::path_from_utf8(*token_file);
  App app = create_app(override, std::move(services));
  if (dir) app.settings.install_dir = std::filesystem::path(*dir);
  if (channel) app.settings.channel = *channel;

  std::string command = args.empty() ? "status" : args.front();

  CommandOptions options;
  options.build = build;
#ifdef TV_TEST_HOOKS
  apply_test_hooks(options);
#endif

  if (command == "status") return cmd_status(app);
  if (command == "signin") return cmd_signin(app, options);
  if (command == "signout") return cmd_signout(app);
  if (command == "check") return cmd_check(app);
  if (command == "install") return cmd_install(app, false, options);
  if (command == "verify") return cmd_install(app, true, options);
  if (command == "launch") return cmd_launch(app);
  if (command == "rollback") return cmd_rollback(app);
  if (command == "uninstall") return cmd_uninstall(app);
  return failf("unknown command {}", command);
}

int cli_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto r = run_cli(std::move(args));
  if (r) return 0;
  write_stderr("Error: " + r.error().report() + "\n");
  return 1;
}

}  // namespace tv
