/*
 * A table test of scan_options: each case gives the whole argument list and the expected staging
 * flag and token-file value, showing that matches are exact and that the first token-file option
 * wins.
 */
#include "run.h"

#include <gtest/gtest.h>

namespace tv::gui {
namespace {

TEST(StartOptions, AreScannedExactly) {
  struct Case {
    std::vector<std::string> args;
    bool staging;
    std::optional<std::string> token_file;
  };
  // The argument after --token-file is taken even when it looks like an option, so "--staging"
  // there is both the token file and the staging flag; a trailing --token-file sets nothing.
  const std::vector<Case> cases = {
      {{"launcher"}, false, std::nullopt},
      {{"launcher", "--staging"}, true, std::nullopt},
      {{"launcher", "x", "y", "--staging", "z"}, true, std::nullopt},
      {{"launcher", "--Staging"}, false, std::nullopt},
      {{"launcher", "--staging=1"}, false, std::nullopt},
      {{"launcher", " --staging"}, false, std::nullopt},
      {{"launcher", "--token-file", "--staging"}, true, "--staging"},
      {{"launcher", "--token-file", "a", "--token-file", "b"}, false, "a"},
      {{"launcher", "--token-file"}, false, std::nullopt},
      {{"launcher", "--token-file", ""}, false, ""},
      // The program's own path is looked at too.
      {{"--staging"}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    StartOptions o = scan_options(c.args);
    // The last argument labels a failing case.
    EXPECT_EQ(o.environment_override.has_value(), c.staging) << c.args.back();
    EXPECT_EQ(o.token_file, c.token_file) << c.args.back();
  }
}

}  // namespace
}  // namespace tv::gui
