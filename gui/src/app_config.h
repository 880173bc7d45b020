// The application configuration that the window program hands the shell:
// the window "main", its content policy, the embedded page, the page's
// permissions and the updater's settings. Fixed when the program is built.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config.h"

namespace tv::gui {

using ShellConfig = shell::Config;
using PageCapability = shell::Capability;
using AssetTable = shell::AssetTable;

inline constexpr std::string_view kProductName = "Thornvale Launcher";
inline constexpr std::string_view kIdentifier = "gg.thornvale.Launcher";
// The web-font service from which the page loads its fonts.
inline constexpr std::string_view kFontStyleHost = "https://fonts.googleapis.com";
inline constexpr std::string_view kFontFileHost = "https://fonts.gstatic.com";
// The page server of a development build of the page.
inline constexpr std::string_view kDevServerUrl = "http://127.0.0.1:5174/";

// The shell commands granted to the page, by group.
struct GrantGroup {
  std::string_view name;
  std::vector<std::string_view> commands;
};
const std::vector<GrantGroup>& granted_groups();

PageCapability page_capability();
// The policy's five directives; the shell adds script-src.
std::string content_policy();
// The updater plugin's settings as a JSON text.
std::string updater_settings();

// The complete configuration around the given page; reads nothing.
ShellConfig build_app_context(AssetTable assets);

// build_app_context on a thread of its own with an 8 MiB stack, waited for.
// The error is the stop text.
std::expected<ShellConfig, std::string> build_app_context_on_own_thread(AssetTable assets);

}  // namespace tv::gui
