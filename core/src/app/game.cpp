/*
 * Adapts the install and launch functions to the App: each passes on the App's client, settings,
 * data folder, token and token file.
 */
#include "app/game.h"

#include "install/game.h"

namespace tv {

Result<InstallSummary> install_channel_build(App& app, const std::optional<std::string>& requested_build, bool verify,
                                             std::shared_ptr<InstallControl> control, ProgressFn progress,
                                             const OrchestrationHooks& hooks) {
  // Copied so that a missing prerequisite runner is filled in without changing the caller's hooks.
  // The default runner starts programs with the environment that launched_program_environment
  // builds from the current one and the App's token file.
  OrchestrationHooks with_runner = hooks;
  if (!with_runner.prereq_runner)
    with_runner.prereq_runner = program_runner_with_environment(
        launched_program_environment(platform::current_environment(), app.tokens.token_file()));
  return install_channel_build(app.api, app.settings, app.data_dir, requested_build, verify, std::move(control),
                               std::move(progress), with_runner);
}

Result<platform::Process> launch_game(const App& app) {
  return spawn_game(game_dir(app), app.settings.environment, app.api.token, app.settings.channel,
                    app.tokens.token_file());
}

}  // namespace tv
