/*
 * Checks how take_option pulls an option and its value out of an argument list, over a table of
 * cases. Also checks that the usage text starts with its fixed first line and lists each command
 * and option on an indented line of its own.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

using Args = std::vector<std::string>;

TEST(TakeOption, Cases) {
  // Each row gives the arguments, the option name, the value expected back and the arguments left.
  // Only an exact, separate name matches, and only its first occurrence is taken. The next word is
  // taken as the value even when it looks like an option. A trailing name with no value is still
  // removed.
  struct Case {
    Args args;
    std::string_view name;
    std::optional<std::string> value;
    Args left;
  };
  const Case cases[] = {
      {{"install", "--dir", "D"}, "--dir", "D", {"install"}},
      {{"--dir", "D", "install"}, "--dir", "D", {"install"}},
      {{"status", "--channel"}, "--channel", std::nullopt, {"status"}},
      {{"--dir=D", "install"}, "--dir", std::nullopt, {"--dir=D", "install"}},
      {{"--DIR", "D"}, "--dir", std::nullopt, {"--DIR", "D"}},
      {{"--dir", "A", "--dir", "B"}, "--dir", "A", {"--dir", "B"}},
      {{"--dir", "--channel", "T", "status"}, "--dir", "--channel", {"T", "status"}},
      {{}, "--dir", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    // take_option edits the vector in place, so each case works on its own copy.
    Args a = c.args;
    EXPECT_EQ(take_option(a, c.name), c.value);
    EXPECT_EQ(a, c.left);
  }
}

TEST(Usage, ListsTheNineCommandsAndTheOptions) {
  const std::string usage = usage_text();
  EXPECT_TRUE(usage.starts_with("Usage: tv-launcher-cli [command] [options]\n"));
  // Each word must come after a line feed and two spaces and be followed by a space, so text that
  // only contains it does not count.
  for (const char* word : {"status", "signin", "signout", "check", "install", "verify", "launch", "rollback",
                           "uninstall", "--token-file <path>", "--dir <folder>", "--channel <name>",
                           "--build <build>", "--staging", "--help"})
    EXPECT_NE(usage.find(std::string("\n  ") + word + " "), std::string::npos) << word;
}

}  // namespace
}  // namespace tv
