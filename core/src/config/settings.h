// The server environment, the launcher's persistent settings in
// "launcher-settings.json", and where the data and game folders are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace tv {

enum class Environment { production, staging };

// "production" or "staging".
std::string_view environment_name(Environment env);
// The exact lower-case name; anything else is none.
std::optional<Environment> environment_from_name(std::string_view name);
// Reads the JSON form: one of the two names.
Result<Environment> read_environment(const json::Value& v);

// Field order is the key order of the file.
struct Settings {
  Environment environment = Environment::production;
  std::string channel = "release";
  std::optional<std::filesystem::path> install_dir;  // none: the data folder's "Game"
  std::uint64_t bandwidth_limit = 0;                 // bytes per second; 0 = unlimited
  bool auto_update = true;
  std::optional<std::string> installed_build;
  std::optional<std::string> installed_channel;
  bool launch_after_update = false;

  bool operator==(const Settings&) const = default;
};

// The settings as a JSON object with the eight keys in field order. Fails
// when the install folder has no Unicode form.
Result<json::Value> settings_to_json(const Settings& s);
// Reads the object form (keys in any order, unknown keys skipped, absent
// keys at their defaults) or the array form (values in field order).
Result<Settings> settings_from_json(const json::Value& v);

// THORNVALE_DATA_DIR when set (used as given), else "Thornvale" in the local
// application-data folder, else "./Thornvale".
std::filesystem::path resolve_data_dir();
// The data folder's "launcher-settings.json".
std::filesystem::path settings_path(const std::filesystem::path& data_dir);
// The settings' install folder when set, else the data folder's "Game".
std::filesystem::path resolve_game_dir(const std::filesystem::path& data_dir, const Settings& s);

// The settings saved in the data folder; a missing or unusable file gives the
// defaults, silently.
Settings read_settings(const std::filesystem::path& data_dir);
// Saves the whole record in the data folder, indented, through an atomic write.
Result<void> write_settings(const std::filesystem::path& data_dir, const Settings& s);

}  // namespace tv
