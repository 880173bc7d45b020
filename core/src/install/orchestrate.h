// The road from a channel to a finished build, shared by both programs: the
// channel record, the signed manifest and its checks, the free-space rule,
// the engine, the settings and the prerequisites.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "config/settings.h"
#include "install/engine/engine.h"
#include "install/index.h"
#include "install/manifest.h"
#include "install/prereqs.h"
#include "util/error.h"
#include "util/json.h"

namespace tv {

// Seams for tests; every member left empty means the real thing.
struct OrchestrationHooks {
  // The free bytes on the volume of the game directory.
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> free_space;
  // Runs the prerequisites installer.
  ProgramRunner prereq_runner;
  // Handed to the engine.
  InstallHooks engine;
};

// Installs the settings' channel's current build, or `requested_build` of the
// channel, into the settings' game directory (the data folder's "Game" unless
// the settings name one): fetches the channel record with `api`, downloads the
// signed manifest with the download token, compares its digest with the
// announced one (not for a requested build), verifies the signature and the
// build, checks the free space, runs the engine, records the installed build
// and channel in `settings` and saves them in the data folder, then runs the
// prerequisites installer, whose outcome is ignored.
Result<InstallSummary> install_channel_build(const ApiClient& api, Settings& settings,
                                             const std::filesystem::path& data_dir,
                                             const std::optional<std::string>& requested_build, bool verify,
                                             std::shared_ptr<InstallControl> control, ProgressFn progress,
                                             const OrchestrationHooks& hooks = {});

// The summary as both programs show it (the console's output, the window's
// "install-done"): camelCase keys; seconds that are not finite are null.
json::Value summary_json(const InstallSummary& s);

// The manifest address of a requested build: every non-overlapping
// "/manifests/{channel_build}.json", left to right, becomes
// "/manifests/{requested}.json". An address without it stays as it is.
std::string rewrite_manifest_address(std::string_view address, std::string_view channel_build,
                                     std::string_view requested);

// The free bytes an install of `manifest` needs over what `index` says is
// installed: the missing bytes (never below 0), a tenth of the build and
// 512 MiB; every sum saturates at the largest 64-bit value.
std::uint64_t free_space_needed(const Manifest& manifest, const InstallIndex& index);

// The figure of the message: (total + total / 10) / 10^9 + 1.
std::uint64_t free_space_message_gb(std::uint64_t total);

}  // namespace tv
