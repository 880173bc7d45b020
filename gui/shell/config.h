// What a program hands the shell when it builds it: the product, its one
// window, the page and its policy, and what the page may call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0xff;
};

struct WindowSpec {
  std::string label;
  // A path of the asset table without its leading "/" ("index.html"), or an
  // absolute address for a page served from elsewhere.
  std::string url;
  std::string title;
  int width = 800, height = 600;          // inner size, logical pixels
  int min_width = 0, min_height = 0;      // 0: no minimum
  bool centred = true;
  bool dark = false;                      // the toolkit's dark theme for the frame
  bool resizable = true;
  bool maximizable = true;
  Rgba background{0xff, 0xff, 0xff, 0xff};  // window and web view, before the page paints
};

// One embedded document, stored Brotli-compressed.
struct Asset {
  std::string_view path;        // begins with "/"
  std::string_view media_type;  // "text/html", ...
  std::span<const std::uint8_t> brotli;
};

struct AssetTable {
  std::span<const Asset> documents;
  // Hash sources ("'sha256-…'") of the scripts, for every document's script-src.
  std::vector<std::string> script_hashes;
  // Further hash sources for inline content of one document.
  std::map<std::string, std::vector<std::string>, std::less<>> document_hashes;
};

// The shell's own commands that the page may call, and where.
struct Capability {
  std::vector<std::string> windows;  // labels, matched exactly
  bool local_only = true;            // content from elsewhere is granted nothing
  std::vector<std::string> granted;  // command identifiers, e.g. "event.listen"
};

// What the shell reports about the program to its plugins and the page.
struct PackageInfo {
  std::string name;
  std::string version;
  std::string description;
  std::string package_name;
  std::vector<std::string> authors;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain name; also the single-instance key
  PackageInfo package;
  std::vector<WindowSpec> windows;
  // The content-security policy without script-src, which the shell adds
  // from the asset table for each document it serves.
  std::string content_policy;
  AssetTable assets;
  Capability capability;
  // A page server that counts as local content (development builds only).
  std::optional<std::string> dev_url;
  // PNG images for the windows' icons, smallest first.
  std::vector<std::span<const std::uint8_t>> icons;
  // Per-plugin settings, as JSON texts under the plugin's name.
  std::map<std::string, std::string, std::less<>> plugin_settings;
  // The name of the page-side bridge object on `window`.
  std::string bridge_name = "shell";
  // Lets a WebDriver session drive the window (only for builds with tests).
  bool automation = false;
  // The web view's developer tools.
  bool developer_tools = false;
};

}  // namespace shell
