// The window program's self-update: ask the environment's feed whether a
// newer launcher exists and, when asked to, download it, check its minisign
// signature with the built-in key and put it in place of the running
// executable. Knows nothing of the window; `run_self_update` is what the
// `self_update` command calls once it has read the environment, and the
// caller restarts the program after an install.
//
// The feed is JSON: {"version": "0.2.0", "platforms": {"linux-x86_64":
// {"url": ..., "signature": base64 of the minisign signature file}}, ...};
// other members are not read.
//
// Every error's outermost text is complete in itself, for the page to show
// as it comes:
//   "the launcher's update key is not a minisign public key"
//   "the launcher's version {} is not a semantic version"
//   "the launcher update feed address {} is not an http or https address"
//   "can't reach the launcher update feed {url}: {transport failure}"
//   "the launcher update feed {url} answered {status} {reason}"
//   "the launcher update feed {url} is larger than {n} bytes"
//   "the launcher update feed {url} is not JSON: {cause}"
//   "the launcher update feed {url} is not valid: {cause}"
//   "the launcher update feed offers the version \"{v}\", which is not a semantic version"
//   "the launcher update feed offers {v} but no download for linux-x86_64"
//   the same fetch texts for "the launcher update download {url}",
//   the signature texts of minisign.h and the install texts of install.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "updater/fetch.h"
#include "updater/minisign.h"
#include "updater/semver.h"
#include "util/error.h"

namespace tv::updater {

// The feed's entry this build installs.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
inline constexpr std::string_view kFeedPath = "/launcher/latest.json";

// The self-update settings of the application configuration.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // feed addresses
  std::string pubkey;                  // standard base64 of a minisign public-key file
  std::string version;                 // the running launcher's version
};

// The built-in settings: the production feed, the build's update key
// (THORNVALE_UPDATER_PUBLIC_KEY) and version.
UpdaterSettings configured_updater_settings();

// The settings as the application configuration hands them to the shell's
// updater plugin, a JSON object {"endpoints": [...], "pubkey": "...", ...}
// (other members, such as the Windows install mode, are not read), with the
// configuration's version. Error: "the launcher's updater settings are not
// valid: {cause}".
Result<UpdaterSettings> read_updater_settings(std::string_view json_text, std::string version);

// The environment's media origin followed by "/launcher/latest.json".
std::string feed_address(Environment environment);

// Everything from the network is bounded.
struct UpdaterOptions {
  std::uint64_t max_feed_bytes = 1 << 20;
  std::uint64_t max_download_bytes = std::uint64_t{512} << 20;
  std::chrono::milliseconds feed_timeout{30'000};
  std::chrono::milliseconds download_timeout{15 * 60'000};
  FetchTrust trust;
};

struct AvailableUpdate {
  std::string version;    // as the feed gives it
  std::string url;        // the linux-x86_64 artefact
  std::string signature;  // as the feed gives it: base64 of the signature file
};

class Updater {
 public:
  // The settings with `endpoint` as the only feed, in place of theirs.
  static Result<Updater> build(const UpdaterSettings& settings, std::string endpoint, UpdaterOptions options = {});

  // Fetches the feed; an update only when its version is above the running
  // one in semantic-version order.
  Result<std::optional<AvailableUpdate>> check() const;

  // Downloads the artefact into a hidden file beside `executable` (never
  // whole into memory), verifies its signature there and only then renames
  // it over `executable`. When anything fails the file is removed and the
  // executable stays as it was.
  Result<void> download_and_install(const AvailableUpdate& update, const std::filesystem::path& executable) const;

  const std::string& endpoint() const { return endpoint_; }

 private:
  Updater() = default;

  std::string endpoint_;
  MinisignPublicKey key_;
  SemVer running_;
  UpdaterOptions options_;
};

// The whole command after the environment is read: none when the feed
// offers no newer version (nothing is downloaded then), else the newer
// version's text; with `install_now` the update is first installed over
// `executable`, and the caller restarts the program.
Result<std::optional<std::string>> run_self_update(const UpdaterSettings& settings, std::string feed,
                                                   bool install_now, const std::filesystem::path& executable,
                                                   UpdaterOptions options = {});

// The same as the window program runs it: the environment's feed in place of
// the settings' endpoints, and the running executable.
Result<std::optional<std::string>> run_self_update(const UpdaterSettings& settings, Environment environment,
                                                   bool install_now);

}  // namespace tv::updater
