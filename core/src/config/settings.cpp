/*
 * Reads and writes the launcher's settings file and finds its data and game folders. One field
 * table maps each Settings member to its key and JSON kind, and both directions go through it. A
 * write first checks the install path and each text for a UTF-8 form, then saves atomically. A
 * read falls back to the defaults on any failure.
 */
#include "config/settings.h"

#include "config/fs.h"
#include "platform/files.h"
#include "platform/system.h"
#include "util/record.h"
#include "util/text.h"

namespace tv {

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

namespace {

constexpr const char* kSettingsFile = "launcher-settings.json";

// Written only after settings_to_json has made sure it has a Unicode form.
constexpr json::Kind<std::filesystem::path> kPath{
    [](const json::Value& v) -> Result<std::filesystem::path> {
      TV_ASSIGN(std::string text, json::read_string(v));
      // The stored string is UTF-8; path_from_utf8 gives the platform's path form.
      return platform::path_from_utf8(text);
    },
    [](const std::filesystem::path& p) { return json::Value(platform::path_to_utf8(p).value_or("")); },
};

constexpr json::Kind<Environment> kEnvironment{read_environment,
                                               [](const Environment& e) { return json::Value(environment_name(e)); }};

// Every key is optional on read, so an absent key keeps the member's default. The order here fixes
// both the written key order and the positions used by the array form.
constexpr auto kSettingsFields = json::fields<Settings>(
    "Settings",
    json::optional("environment", &Settings::environment, kEnvironment),
    json::optional("channel", &Settings::channel, json::text),
    json::optional("install_dir", &Settings::install_dir, kPath),
    json::optional("bandwidth_limit", &Settings::bandwidth_limit, json::u64),
    json::optional("auto_update", &Settings::auto_update, json::boolean),
    json::optional("installed_build", &Settings::installed_build, json::text),
    json::optional("installed_channel", &Settings::installed_channel, json::text),
    json::optional("launch_after_update", &Settings::launch_after_update, json::boolean));

// The JSON writer copies text as it is, so text that is not UTF-8 would
// make a file that no longer reads back.
Result<void> check_text(const std::string& text, std::string_view key) {
  if (!is_valid_utf8(text)) return failf("the setting `{}` contains invalid UTF-8 characters", key);
  return {};
}

}  // namespace

Result<json::Value> settings_to_json(const Settings& s) {
  // The path is checked first, so its message is the one returned when both the path and a text
  // fail.
  if (s.install_dir && !platform::path_to_utf8(*s.install_dir)) return fail("path contains invalid UTF-8 characters");
  TV_TRY(check_text(s.channel, "channel"));
  // An absent optional is written as null and needs no check.
  if (s.installed_build) TV_TRY(check_text(*s.installed_build, "installed_build"));
  if (s.installed_channel) TV_TRY(check_text(*s.installed_channel, "installed_channel"));
  return json::write_record(kSettingsFields, s);
}

Result<Settings> settings_from_json(const json::Value& v) { return json::read_record(kSettingsFields, v); }

std::filesystem::path resolve_data_dir() {
  // The value is used as given with nothing appended; an empty value gives an empty relative path.
  if (auto dir = platform::env_var("THORNVALE_DATA_DIR")) return platform::path_from_utf8(*dir);
  if (auto base = platform::local_app_data_dir()) return *base / "Thornvale";
  // Relative to the working folder when no application-data folder is known.
  return std::filesystem::path(".") / "Thornvale";
}

std::filesystem::path settings_path(const std::filesystem::path& data_dir) { return data_dir / kSettingsFile; }

std::filesystem::path resolve_game_dir(const std::filesystem::path& data_dir, const Settings& s) {
  // A relative install folder stays relative and is not joined to the data folder.
  if (s.install_dir) return *s.install_dir;
  return data_dir / "Game";
}

Settings read_settings(const std::filesystem::path& data_dir) {
  auto bytes = platform::read_whole_file(settings_path(data_dir));
  // A missing file, unparsable JSON or a record that does not decode each give the whole default
  // record, never a partly read one.
  if (!bytes) return Settings{};
  auto value = json::parse(*bytes);
  if (!value) return Settings{};
  auto settings = settings_from_json(*value);
  if (!settings) return Settings{};
  return std::move(*settings);
}

Result<void> write_settings(const std::filesystem::path& data_dir, const Settings& s) {
  TV_ASSIGN(json::Value v, settings_to_json(s));
  // If the conversion fails, nothing is written and the file on disk is untouched.
  return write_file_atomically(settings_path(data_dir), json::write_indented(v));
}

}  // namespace tv
