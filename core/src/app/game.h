// The App's game: installing its channel's build and starting it with the
// App's server, channel and account token.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "install/orchestrate.h"
#include "platform/process.h"
#include "util/error.h"

namespace tv {

// install_channel_build over the App's client and settings; the caller holds
// the App for the whole call.
Result<InstallSummary> install_channel_build(App& app, const std::optional<std::string>& requested_build, bool verify,
                                             std::shared_ptr<InstallControl> control, ProgressFn progress,
                                             const OrchestrationHooks& hooks = {});

// spawn_game for the App's game directory, environment, token and channel.
Result<platform::Process> launch_game(const App& app);

}  // namespace tv
