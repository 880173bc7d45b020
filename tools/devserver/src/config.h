// The server's configuration file. Top-level "store", "accounts", "signin",
// "downloads" and "faults" apply to both environments unless an environment
// gives its own; "channels", "news" and "update" belong to an environment.
// tools/devserver/README.md describes the shape.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace tv::devserver {

struct Account {
  std::string id;
  std::string email;
  std::optional<std::string> display_name;
  bool verified = true;
  std::optional<std::string> token;  // a fixed account token, for token files in tests
};

struct SigninConfig {
  bool auto_approve = true;
  std::string account;  // the account id that the sign-in page signs in; default the first
};

struct DownloadPolicy {
  std::uint64_t token_requests = 0;     // content requests per download token; 0 = no limit
  std::int64_t token_seconds = 3600;    // lifetime of a download token
};

// Changes a reply that would have succeeded (status below 400).
struct FaultRule {
  std::optional<std::string> method;
  std::string path;     // the request path, e.g. "/content/chunks/ab/ab...zst"
  bool prefix = false;  // match every path that begins with `path`
  std::optional<int> status;            // answer this status with a JSON error body instead
  std::optional<std::string> code;      // that body's error code
  std::optional<std::string> message;   // and message
  std::optional<std::uint64_t> truncate;  // send only the first N bytes, as a complete reply
  std::optional<std::uint64_t> cut;       // announce the whole length, close after N bytes
  bool corrupt = false;                 // flip the bits of the middle byte
  std::uint64_t delay_ms = 0;           // wait before answering
  // Faults of a network or a cache rather than of the reply: the body sent
  // at this pace, or cut by a silence; N zero bytes in place of the body
  // with no length announced (an endless body); a length announced in the
  // head whatever follows.
  std::optional<std::uint64_t> bytes_per_second;
  std::optional<std::uint64_t> stall_after;  // head and N bytes of the body, then silence
  std::uint64_t stall_ms = 10'000;           // how long the silence lasts before the connection drops
  std::optional<std::uint64_t> flood;
  std::optional<std::uint64_t> announce;
  std::optional<std::uint64_t> times;   // apply to the first N matching replies only
};

struct Faults {
  std::vector<FaultRule> rules;
  bool status_unauthorized = false;            // the status request answers 401
  bool tokens_always_expire = false;           // every content request answers 403
  std::optional<std::uint64_t> channel_fail_after;  // later channel requests answer 503
  std::optional<std::string> signin_error;     // the sign-in page redirects with "error"
  bool signin_wrong_state = false;             // the sign-in page redirects with another state
};

// The feed's entry whose artefact is the launcher executable itself.
inline constexpr std::string_view kLinuxPlatform = "linux-x86_64";

// One platform's entry of the feed and the file it offers.
struct UpdateArtefact {
  std::string platform;
  std::optional<std::filesystem::path> file;  // default: a small generated stand-in
};

struct UpdateConfig {
  std::string version;
  std::optional<std::string> notes;
  std::string pub_date;  // RFC 3339 text, as given
  // The installer's entry ("platform", "artefact"; Windows by default), then
  // "linux-x86_64" with the launcher executable ("linuxArtefact").
  std::vector<UpdateArtefact> artefacts;
};

struct ChannelConfig {
  std::string channel;
  std::string build;
  std::optional<std::string> notes;
  std::optional<std::string> min_launcher;
};

struct EnvironmentConfig {
  std::string name;  // "production" or "staging"
  std::uint16_t port = 0;
  std::filesystem::path store;
  std::vector<Account> accounts;
  SigninConfig signin;
  DownloadPolicy downloads;
  Faults faults;
  std::vector<ChannelConfig> channels;
  std::vector<json::Value> news;  // posts as given; each needs "publish_at"
  std::optional<UpdateConfig> update;
  std::filesystem::path updater_key;     // minisign signing key (Ed25519 PEM)
  std::filesystem::path updater_key_id;  // its 16-hex-digit key id
};

struct Config {
  std::vector<EnvironmentConfig> environments;  // production, then staging
};

// Relative paths in the file are taken from the file's folder.
Result<Config> load_config(const std::filesystem::path& path);
Result<Config> parse_config(const json::Value& v, const std::filesystem::path& base);

Result<Faults> read_faults(const json::Value& v);
Result<DownloadPolicy> read_download_policy(const json::Value& v);
Result<ChannelConfig> read_channel(const json::Value& v);
json::Value to_json(const Faults& f);

// Where the development keys live (tools/devserver/keys in the source tree).
std::filesystem::path default_keys_dir();

}  // namespace tv::devserver
