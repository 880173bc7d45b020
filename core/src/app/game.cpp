#include "app/game.h"

#include "install/game.h"

namespace tv {

Result<InstallSummary> install_channel_build(App& app, const std::optional<std::string>& requested_build, bool verify,
                                             std::shared_ptr<InstallControl> control, ProgressFn progress,
                                             const OrchestrationHooks& hooks) {
  return install_channel_build(app.api, app.settings, app.data_dir, requested_build, verify, std::move(control),
                               std::move(progress), hooks);
}

Result<platform::Process> launch_game(const App& app) {
  return spawn_game(game_dir(app), app.settings.environment, app.api.token, app.settings.channel);
}

}  // namespace tv
