#include "run.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app_config.h"
#include "app_state.h"
#include "commands/commands.h"
#include "dispatcher.h"
#include "embedded.h"
#include "install/pending.h"
#include "platform/process.h"
#include "platform/system.h"

namespace tv::gui {

StartOptions scan_options(const std::vector<std::string>& args) {
  StartOptions options;
  for (const std::string& a : args)
    if (a == "--staging") {
      options.environment_override = Environment::staging;
      break;
    }
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--token-file") {
      if (i + 1 < args.size()) options.token_file = args[i + 1];
      break;
    }
  return options;
}

std::expected<void, std::string> setup_app(const shell::AppHandle& app) {
  std::shared_ptr<AppState> state = app.state<AppState>();
  std::filesystem::path game_dir;
  {
    // No command has been dispatched yet, so the lock is free.
    auto core = state->core_app.lock();
    game_dir = tv::game_dir(*core);
  }
  // Whatever fails stays on disk: every command that changes or starts the
  // game finishes a pending swap or roll back first, or refuses.
  (void)resume_pending_changes(game_dir);  // under the game folder's lock
  return {};
}

void focus_main_window(const shell::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  auto main = app.window("main");
  if (!main) return;
  main->unminimize();
  main->set_focus();
}

namespace {

// Ends the process at once: no window was shown and nothing needs saving.
[[noreturn]] void stop(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

#ifdef TV_TEST_HOOKS
// Test builds only: the window tests drive the page through WebKit's
// WebDriver and may open a start page of their own. Release builds never
// read these.
void apply_test_hooks(ShellConfig& config) {
  if (platform::env_var("THORNVALE_TEST_AUTOMATION") == "1") config.automation = true;
  if (auto url = platform::env_var("THORNVALE_TEST_START_URL")) config.windows.front().url = *url;
  config.developer_tools = true;
}
#endif

}  // namespace

void run(int argc, char** argv) {
  const StartOptions options = scan_options(std::vector<std::string>(argv, argv + argc));
  // The token file named on the command line is read in place of the vault,
  // as THORNVALE_TOKEN_FILE would be.
  AppServices services;
  if (options.token_file) services.token_file = platform::path_from_utf8(*options.token_file);
  auto state = std::make_shared<AppState>(create_app(options.environment_override, std::move(services)));

  shell::Builder builder;
  builder.plugin(shell::SingleInstancePlugin{focus_main_window})
      .plugin(shell::DialogPlugin{})
      .plugin(shell::OpenerPlugin{[](const std::string& url) -> std::expected<void, std::string> {
        auto opened = platform::open_url(url);
        if (!opened) return std::unexpected(opened.error().message());
        platform::release_process(*opened);  // the browser is not waited for
        return {};
      }})
      .plugin(updater_plugin())
      .plugin(shell::ProcessPlugin{});
  builder.manage(state);
  builder.on_command(dispatch_command).on_setup(setup_app);

  auto config = build_app_context_on_own_thread(page_assets());
  if (!config) stop(config.error());  // the 8 MiB thread could not be made
#ifdef TV_UI_DEV_SERVER
  config->dev_url = std::string(kDevServerUrl);
  config->windows.front().url = std::string(kDevServerUrl);
#endif
#ifdef TV_TEST_HOOKS
  apply_test_hooks(*config);
#endif
  auto shell = std::move(builder).build(std::move(*config));
  if (!shell) stop("run the Thornvale launcher: " + shell.error());
  std::move(*shell).run();
}

}  // namespace tv::gui
