#include "config/settings.h"

#include "config/fs.h"
#include "platform/files.h"
#include "platform/system.h"
#include "util/text.h"

namespace tv {

namespace {

constexpr const char* kSettingsFile = "launcher-settings.json";

Result<std::filesystem::path> read_path(const json::Value& v) {
  TV_ASSIGN(std::string text, json::read_string(v));
  return platform::path_from_utf8(text);
}

// The JSON writer copies text as it is, so text that is not UTF-8 would
// make a file that no longer reads back.
Result<void> check_text(const std::string& text, std::string_view key) {
  if (!platform::is_valid_utf8(text)) return failf("the setting `{}` contains invalid UTF-8 characters", key);
  return {};
}

}  // namespace

std::string_view environment_name(Environment env) {
  return env == Environment::staging ? "staging" : "production";
}

std::optional<Environment> environment_from_name(std::string_view name) {
  if (name == "production") return Environment::production;
  if (name == "staging") return Environment::staging;
  return std::nullopt;
}

Result<Environment> read_environment(const json::Value& v) {
  if (!v.is_string()) return failf("invalid type: {}, expected an environment", json::kind_name(v));
  if (auto env = environment_from_name(v.as_string())) return *env;
  return failf("unknown variant `{}`, expected `production` or `staging`", v.as_string());
}

Result<json::Value> settings_to_json(const Settings& s) {
  std::optional<std::string> dir;
  if (s.install_dir) {
    dir = platform::path_to_utf8(*s.install_dir);
    if (!dir) return fail("path contains invalid UTF-8 characters");
  }
  TV_TRY(check_text(s.channel, "channel"));
  if (s.installed_build) TV_TRY(check_text(*s.installed_build, "installed_build"));
  if (s.installed_channel) TV_TRY(check_text(*s.installed_channel, "installed_channel"));
  return json::Value::object({
      {"environment", environment_name(s.environment)},
      {"channel", s.channel},
      {"install_dir", dir},
      {"bandwidth_limit", s.bandwidth_limit},
      {"auto_update", s.auto_update},
      {"installed_build", s.installed_build},
      {"installed_channel", s.installed_channel},
      {"launch_after_update", s.launch_after_update},
  });
}

Result<Settings> settings_from_json(const json::Value& v) {
  Settings s;
  json::RecordReader r(v,
                       {"environment", "channel", "install_dir", "bandwidth_limit", "auto_update", "installed_build",
                        "installed_channel", "launch_after_update"},
                       "Settings");
  r.optional(0, s.environment, read_environment);
  r.optional(1, s.channel, json::read_string);
  r.optional(2, s.install_dir, read_path);
  r.optional(3, s.bandwidth_limit, json::read_u64);
  r.optional(4, s.auto_update, json::read_bool);
  r.optional(5, s.installed_build, json::read_string);
  r.optional(6, s.installed_channel, json::read_string);
  r.optional(7, s.launch_after_update, json::read_bool);
  TV_TRY(r.finish());
  return s;
}

std::filesystem::path resolve_data_dir() {
  if (auto dir = platform::env_var("THORNVALE_DATA_DIR")) return platform::path_from_utf8(*dir);
  if (auto base = platform::local_app_data_dir()) return *base / "Thornvale";
  return std::filesystem::path(".") / "Thornvale";
}

std::filesystem::path settings_path(const std::filesystem::path& data_dir) { return data_dir / kSettingsFile; }

std::filesystem::path resolve_game_dir(const std::filesystem::path& data_dir, const Settings& s) {
  if (s.install_dir) return *s.install_dir;
  return data_dir / "Game";
}

Settings read_settings(const std::filesystem::path& data_dir) {
  auto bytes = platform::read_whole_file(settings_path(data_dir));
  if (!bytes) return Settings{};
  auto value = json::parse(*bytes);
  if (!value) return Settings{};
  auto settings = settings_from_json(*value);
  if (!settings) return Settings{};
  return std::move(*settings);
}

Result<void> write_settings(const std::filesystem::path& data_dir, const Settings& s) {
  TV_ASSIGN(json::Value v, settings_to_json(s));
  return write_file_atomically(settings_path(data_dir), json::write_indented(v));
}

}  // namespace tv
