/*
 * Runs each console command by calling the core App's operation for it and printing the outcome:
 * records as JSON through print_json and short messages through write_stdout. A failing core
 * call's error is returned to the caller. Install and verify share one function that differs only
 * in the verify flag.
 */
#include "cli/commands.h"

#include <fmt/core.h>

#include "api/records.h"
#include "app/app.h"
#include "app/game.h"
#include "app/requests.h"
#include "app/signin.h"
#include "app/update_check.h"
#include "cli/output.h"
#include "install/rollback.h"
#include "install/uninstall.h"
#include "platform/process.h"

namespace tv {

Result<void> cmd_status(App& app) {
  // Read before query_status, which can clear the token, so signedIn reports the state going in.
  bool held = signed_in(app);
  auto status = query_status(app);
  // A failed query prints null under "server" instead of failing the command.
  json::Value server = status ? to_json(*status) : json::Value();
  print_json(json::Value::object({{"server", std::move(server)}, {"signedIn", held}}));
  return {};
}

Result<void> cmd_signin(App& app, const CommandOptions& options) {
  // Set only when the opener starts. It is passed to reap_if_done once sign_in returns and before
  // its result is checked, so a failed sign-in reaches that call too.
  std::optional<platform::Process> browser;
  auto open_page = [&](const std::string& url) -> Result<void> {
    write_stdout(fmt::format("Opening {}\n", url));
    // The address goes to the opener as one argument, never through a
    // shell, so its "&"-separated pairs arrive whole. A missing opener is not
    // an error: the player can still open the printed address by hand.
    if (auto started = platform::open_url(url)) browser = *started;
    return {};
  };
  auto result = sign_in(app, open_page, options.signin);
  if (browser) platform::reap_if_done(*browser);
  TV_TRY(result);
  write_stdout("Signed in.\n");
  return {};
}

Result<void> cmd_signout(App& app) { return sign_out_account(app); }

Result<void> cmd_check(App& app) {
  TV_ASSIGN(UpdateCheck check, check_for_update(app));
  print_json(to_json(check));
  return {};
}

Result<void> cmd_install(App& app, bool verify, const CommandOptions& options) {
  auto control = std::make_shared<InstallControl>();
  auto printer = std::make_shared<ProgressPrinter>();
  // progress_callback captures its own copy of the printer pointer, so the printer lives as long
  // as the callback does.
  TV_ASSIGN(InstallSummary summary, install_channel_build(app, options.build, verify, control,
                                                          progress_callback(printer), options.install));
  print_json(summary_json(summary));
  return {};
}

Result<void> cmd_launch(App& app) {
  TV_ASSIGN(platform::Process game, launch_game(app));
  write_stdout(fmt::format("Started pid {}\n", game.pid));
  return {};
}

Result<void> cmd_rollback(App& app) { return restore_previous_build(game_dir(app)); }

Result<void> cmd_uninstall(App& app) { return remove_installation(game_dir(app)); }

}  // namespace tv
