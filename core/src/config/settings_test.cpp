/*
 * Tests the settings file end to end: reading many file contents into a record, the defaults, the
 * exact indented form written and read back, and refusal of text without a UTF-8 form. It also
 * covers the atomic-write error context, hostile and randomly damaged files, environment names,
 * and how the data and game folders are found. The SettingsTest fixture gives each test a fresh
 * data folder.
 */
#include "config/settings.h"

#include <random>

#include <gtest/gtest.h>

#include "platform/system.h"
#include "testing/test_support.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::literals;
using tv::testing::read_file;
using tv::testing::ScopedEnv;
using tv::testing::TempDir;
using tv::testing::write_file;

// Each test gets its own data folder.
class SettingsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Initialised after dir_ because members are built in declaration order; read_settings and
  // write_settings use this path.
  fs::path file_ = dir_ / "launcher-settings.json";
};

// Starts from the defaults and applies the change lambda, so each case lists only the fields that
// differ.
Settings with(auto change) {
  Settings s;
  change(s);
  return s;
}

TEST_F(SettingsTest, ReadsTheFileOrFallsBackToDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    Settings expected;
  };
  const Settings defaults;
  // Any invalid part gives the full defaults: one bad field discards the whole file. Invalid parts
  // include a repeated key, a capitalised environment, null for a non-optional field, or a limit
  // that is negative, fractional, text or past 64 bits. So do a wrong array length or type, a
  // leading byte-order mark, or anything after the value.
  const Case cases[] = {
      {"no file", std::nullopt, defaults},
      {"empty file", "", defaults},
      {"only channel", R"({"channel": "test"})", with([](Settings& s) { s.channel = "test"; })},
      {"null folder and a limit", R"({"install_dir": null, "bandwidth_limit": 1048576})",
       with([](Settings& s) { s.bandwidth_limit = 1048576; })},
      {"every key",
       R"({"environment":"staging","channel":"beta","install_dir":"/games/tv","bandwidth_limit":18446744073709551615,
           "auto_update":false,"installed_build":"1.2.3","installed_channel":"beta","launch_after_update":true})",
       with([](Settings& s) {
         s.environment = Environment::staging;
         s.channel = "beta";
         s.install_dir = "/games/tv";
         // The largest 64-bit value is accepted; one more is rejected by a later case.
         s.bandwidth_limit = 18446744073709551615u;
         s.auto_update = false;
         s.installed_build = "1.2.3";
         s.installed_channel = "beta";
         s.launch_after_update = true;
       })},
      {"keys in another order, unknown keys skipped", R"({"theme": {"x": [1]}, "auto_update": false, "channel": "c"})",
       with([](Settings& s) {
         s.auto_update = false;
         s.channel = "c";
       })},
      {"white space around the value", " \r\n\t{\"channel\": \"test\"}\n ", with([](Settings& s) { s.channel = "test"; })},
      {"repeated key", R"({"channel": "a", "channel": "b"})", defaults},
      {"environment with a capital", R"({"environment": "Staging"})", defaults},
      {"environment of another type", R"({"environment": 1})", defaults},
      {"negative limit", R"({"bandwidth_limit": -1})", defaults},
      {"limit beyond 64 bits", R"({"bandwidth_limit": 18446744073709551616})", defaults},
      {"limit as a fraction", R"({"bandwidth_limit": 1.0})", defaults},
      {"limit as text", R"({"bandwidth_limit": "5"})", defaults},
      {"null bool", R"({"auto_update": null})", defaults},
      {"null channel", R"({"channel": null})", defaults},
      {"bool as a number", R"({"launch_after_update": 1})", defaults},
      {"array form", R"(["staging", "test"])", with([](Settings& s) {
         // In the array form, values bind to fields by position, and a short array leaves the rest
         // at their defaults.
         s.environment = Environment::staging;
         s.channel = "test";
       })},
      {"array form, all eight", R"(["production","c",null,5,false,null,"x",true])", with([](Settings& s) {
         // Null leaves an optional field empty; a ninth element fails the whole array, as a later
         // case shows.
         s.channel = "c";
         s.bandwidth_limit = 5;
         s.auto_update = false;
         s.installed_channel = "x";
         s.launch_after_update = true;
       })},
      {"empty array", "[]", defaults},
      {"array of nine", R"(["production","c",null,5,false,null,"x",true,1])", defaults},
      {"array with a wrong type", R"(["production", 7])", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"channel\": \"test\"}", defaults},
      {"text after the value", R"({"channel": "test"} x)", defaults},
      {"two values", R"({"channel": "test"}{})", defaults},
      {"a NUL after the value", "{\"channel\": \"test\"}\0 x"s, defaults},
      {"a number", "5", defaults},
      {"a text", R"("settings")", defaults},
      {"true", "true", defaults},
      {"null", "null", defaults},
      {"not JSON", "channel = test", defaults},
      {"cut short", R"({"channel": "te)", defaults},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears the previous case's file; the error_code keeps a missing file from throwing.
    fs::remove(file_, ec);
    // A case without content leaves no file at all.
    if (c.content) write_file(file_, *c.content);
    EXPECT_EQ(read_settings(dir_.path()), c.expected) << c.name;
  }
}

TEST_F(SettingsTest, DefaultsAreThoseOfAFreshInstall) {
  Settings s = read_settings(dir_.path());
  EXPECT_EQ(s.environment, Environment::production);
  EXPECT_EQ(s.channel, "release");
  EXPECT_EQ(s.install_dir, std::nullopt);
  EXPECT_EQ(s.bandwidth_limit, 0u);
  EXPECT_TRUE(s.auto_update);
  EXPECT_EQ(s.installed_build, std::nullopt);
  EXPECT_EQ(s.installed_channel, std::nullopt);
  EXPECT_FALSE(s.launch_after_update);
}

TEST_F(SettingsTest, AFolderInPlaceOfTheFileReadsAsDefaults) {
  // A folder where the file goes makes the read fail, which gives the defaults.
  fs::create_directory(file_);
  EXPECT_EQ(read_settings(dir_.path()), Settings{});
}

TEST_F(SettingsTest, WritesTheIndentedFormAndReadsItBack) {
  Settings s;
  s.environment = Environment::staging;
  // The quote, the backslash and the line feed check escaping on write.
  s.channel = "be\"ta\\";
  s.install_dir = platform::path_from_utf8("/games/Thornvale \xC3\xBC");
  s.bandwidth_limit = 1048576;
  s.auto_update = false;
  s.installed_build = "1.2.3\n";
  s.launch_after_update = true;
  ASSERT_TRUE(write_settings(dir_.path(), s));
  // Exact bytes: two-space indent, keys in field order, empty optionals as null, and no line feed
  // at the end.
  EXPECT_EQ(read_file(file_),
            "{\n"
            "  \"environment\": \"staging\",\n"
            "  \"channel\": \"be\\\"ta\\\\\",\n"
            "  \"install_dir\": \"/games/Thornvale \xC3\xBC\",\n"
            "  \"bandwidth_limit\": 1048576,\n"
            "  \"auto_update\": false,\n"
            "  \"installed_build\": \"1.2.3\\n\",\n"
            "  \"installed_channel\": null,\n"
            "  \"launch_after_update\": true\n"
            "}");
  // Reading back gives the same record, so every field survives the round trip.
  EXPECT_EQ(read_settings(dir_.path()), s);

  // The defaults are written in full too, with no key left out.
  ASSERT_TRUE(write_settings(dir_.path(), Settings{}));
  EXPECT_EQ(read_file(file_),
            "{\n"
            "  \"environment\": \"production\",\n"
            "  \"channel\": \"release\",\n"
            "  \"install_dir\": null,\n"
            "  \"bandwidth_limit\": 0,\n"
            "  \"auto_update\": true,\n"
            "  \"installed_build\": null,\n"
            "  \"installed_channel\": null,\n"
            "  \"launch_after_update\": false\n"
            "}");
}

TEST_F(SettingsTest, UnknownKeysAreNotWrittenBack) {
  write_file(file_, R"({"theme": "dark", "channel": "test"})");
  Settings s = read_settings(dir_.path());
  // Settings holds only known keys, so rewriting drops "theme".
  ASSERT_TRUE(write_settings(dir_.path(), s));
  std::string written = read_file(file_);
  EXPECT_EQ(written.find("theme"), std::string::npos);
  EXPECT_NE(written.find("\"channel\": \"test\""), std::string::npos);
}

TEST_F(SettingsTest, TextWithoutAUnicodeFormIsNotWritten) {
  write_file(file_, R"({"channel": "kept"})");
  Settings s;
#ifdef _WIN32
  s.install_dir = fs::path(L"/games/\xD800");  // a lone surrogate
#else
  s.install_dir = fs::path("/games/\xFF");
#endif
  // The path fails its check before anything is written.
  auto r = write_settings(dir_.path(), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
  s.install_dir.reset();
  // Channel text that fails the UTF-8 check is refused the same way.
  s.channel = "bad\xC0";
  EXPECT_FALSE(write_settings(dir_.path(), s));
  // Neither refused write touched the earlier file.
  EXPECT_EQ(read_file(file_), R"({"channel": "kept"})");
}

TEST_F(SettingsTest, WriteFailureCarriesTheAtomicWriteContext) {
  fs::create_directory(file_);  // a folder stands where the file goes
  auto r = write_settings(dir_.path(), Settings{});
  ASSERT_FALSE(r);
  // The error is the one from the rename step of write_file_atomically, unchanged by
  // write_settings.
  EXPECT_EQ(r.error().message(), "replace " + file_.string());
}

TEST_F(SettingsTest, HostileFilesNeverCrashAndReadAsSomeSettings) {
  // 100,000 nested arrays and 20,000 nested objects must not crash the reader.
  const std::string nested_arrays = std::string(100000, '[') + std::string(100000, ']');
  const std::string nested_objects = [] {
    std::string s;
    for (int i = 0; i < 20000; ++i) s += "{\"channel\":";
    s += "1";
    for (int i = 0; i < 20000; ++i) s += "}";
    return s;
  }();
  // Each of these only has to read without crashing; its result is not checked.
  const std::string hostile[] = {
      nested_arrays,
      nested_objects,
      std::string("{\"channel\": \"a\0b\"}"sv),
      "{\"channel\": \"\xFF\"}",
      "{\"channel\": \"\\ud800\"}",
      "{\"bandwidth_limit\": 1e999999}",
      "{\"bandwidth_limit\": -0}",
      "{\"bandwidth_limit\": " + std::string(5000, '9') + "}",
      "{\"channel\": \"" + std::string(1 << 20, 'x') + "\"}",
      std::string(1 << 16, '\0'),
  };
  for (const auto& bytes : hostile) {
    write_file(file_, bytes);
    (void)read_settings(dir_.path());
  }

  // Random damage to a valid file: whatever reads must read without harm.
  const std::string valid =
      R"({"environment":"staging","channel":"beta","install_dir":"/g","bandwidth_limit":7,)"
      R"("auto_update":false,"installed_build":"b","installed_channel":null,"launch_after_update":true})";
  // A fixed seed makes the 2000 damaged files the same on every run.
  std::mt19937 rng(12345);
  for (int i = 0; i < 2000; ++i) {
    std::string bytes = valid;
    // One to four edits per file. The empty check stops once a truncation empties the string,
    // since taking rng() % size would then divide by zero.
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0 && !bytes.empty(); --k) {
      std::size_t at = rng() % bytes.size();
      // Overwrite a byte, delete one, insert one of eleven JSON punctuation or number characters,
      // or cut the string at the position.
      switch (rng() % 4) {
        case 0: bytes[at] = static_cast<char>(rng()); break;
        case 1: bytes.erase(at, 1); break;
        case 2: bytes.insert(at, 1, "{}[],:\"\\0-e"[rng() % 11]); break;
        case 3: bytes.resize(at); break;
      }
    }
    write_file(file_, bytes);
    Settings s = read_settings(dir_.path());
    // A damaged file either still decodes or gives the defaults as a whole.
    if (s != Settings{}) {
      // A result other than the defaults must come from a file that parses and decodes in full, so
      // no partial record is ever returned.
      auto parsed = json::parse(bytes);
      ASSERT_TRUE(parsed) << bytes;
      ASSERT_TRUE(settings_from_json(*parsed)) << bytes;
    }
  }
}

TEST(Environment, NamesAreExactLowerCase) {
  // Only the exact lower-case names map; a capital or the empty string gives none.
  EXPECT_EQ(environment_name(Environment::production), "production");
  EXPECT_EQ(environment_name(Environment::staging), "staging");
  EXPECT_EQ(environment_from_name("staging"), Environment::staging);
  EXPECT_EQ(environment_from_name("STAGING"), std::nullopt);
  EXPECT_EQ(environment_from_name(""), std::nullopt);
}

TEST(DataDir, FromTheVariableUnchangedElseTheLocalDataFolder) {
  {
    ScopedEnv v("THORNVALE_DATA_DIR", "/srv/x");
    // The variable's value is the data folder with nothing appended.
    EXPECT_EQ(resolve_data_dir(), fs::path("/srv/x"));
  }
  {
    ScopedEnv v("THORNVALE_DATA_DIR", "");  // an empty relative path, nothing appended
    EXPECT_EQ(resolve_data_dir(), fs::path(""));
    // An empty data folder leaves the settings file as a bare relative name.
    EXPECT_EQ(settings_path(resolve_data_dir()), fs::path("launcher-settings.json"));
  }
  {
    ScopedEnv v("THORNVALE_DATA_DIR", "rel/dir");
    EXPECT_EQ(resolve_data_dir(), fs::path("rel/dir"));
  }
#ifdef _WIN32
  // The known folder Local AppData; a value without a Unicode form cannot be
  // set through UTF-8 here (see the platform tests).
  ScopedEnv v("THORNVALE_DATA_DIR", std::nullopt);
  EXPECT_EQ(resolve_data_dir(), *platform::local_app_data_dir() / "Thornvale");
#else
  // XDG_DATA_HOME is fixed for the rest of the test so the fallback is predictable.
  ScopedEnv xdg("XDG_DATA_HOME", "/xdg");
  {
    ScopedEnv v("THORNVALE_DATA_DIR", "/bad/\xFF");  // not Unicode: as if unset
    EXPECT_EQ(resolve_data_dir(), fs::path("/xdg/Thornvale"));
  }
  ScopedEnv v("THORNVALE_DATA_DIR", std::nullopt);
  EXPECT_EQ(resolve_data_dir(), fs::path("/xdg/Thornvale"));
  {
    ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/p");
    // Without XDG_DATA_HOME the data folder sits under HOME's .local/share.
    EXPECT_EQ(resolve_data_dir(), fs::path("/home/p/.local/share/Thornvale"));
  }
  {
    ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    // With neither variable set, no application-data folder is found and "./Thornvale" is used.
    EXPECT_EQ(resolve_data_dir(), fs::path("./Thornvale"));
  }
#endif
}

TEST(GameDir, TheInstallFolderWhenSetUsedAsGiven) {
  Settings s;
  EXPECT_EQ(settings_path("/data"), fs::path("/data/launcher-settings.json"));
  EXPECT_EQ(resolve_game_dir("/data", s), fs::path("/data/Game"));
  s.install_dir = "games/relative";
  // A relative install folder is returned as is, not joined to "/data".
  EXPECT_EQ(resolve_game_dir("/data", s), fs::path("games/relative"));
  s.install_dir = "/abs/Thornvale";
  EXPECT_EQ(resolve_game_dir("/data", s), fs::path("/abs/Thornvale"));
}

}  // namespace
}  // namespace tv
