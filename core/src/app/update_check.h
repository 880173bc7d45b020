// The update check: the configured channel's current build against what the
// game directory's install index says is installed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/records.h"
#include "app/app.h"
#include "config/settings.h"
#include "util/error.h"
#include "util/json.h"

namespace tv {

struct UpdateCheck {
  std::string channel;                   // the channel record's `channel`
  std::string build;                     // the channel's current build
  std::optional<std::string> installed;  // the install index's build
  bool needed = true;
  std::uint64_t total_bytes = 0;  // the channel's `totalBytes`
  std::optional<std::string> notes;
  bool operator==(const UpdateCheck&) const = default;
};

// An object with the keys "channel", "build", "installed", "needed",
// "total_bytes", "notes" in this order; none is written as null.
json::Value to_json(const UpdateCheck& c);

// No update is needed only when the installed build is the channel's build
// and the settings record that it was installed from the configured channel.
UpdateCheck compare_with_installed(const Channel& channel, const std::optional<std::string>& installed_build,
                                   const Settings& settings);

// Asks the server for the configured channel and compares it with the
// install index of the game directory. Only the channel request can fail.
Result<UpdateCheck> check_for_update(const App& app);

}  // namespace tv
