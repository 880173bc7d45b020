/*
 * Asks a JSON update feed whether a launcher newer than the running one exists and, on request,
 * streams the offered file beside the executable, checks its minisign signature and puts it in
 * place. Settings come either built in or from configuration JSON. Updater::build checks the key,
 * the running version and the feed address once, so check and download_and_install only ever work
 * on state that has already been checked. run_self_update chains build, check and, when
 * install_now is set, download_and_install, so nothing is fetched beyond the feed unless check
 * found a strictly newer version.
 */
#include "updater/updater.h"

#include <fmt/format.h>

#include "config/build_config.h"
#include "config/origins.h"
#include "updater/install.h"
#include "util/codec.h"
#include "util/json.h"

namespace tv::updater {
namespace {

// Passed to fetch and used in this file's own errors, so each message says which of the two
// requests failed.
constexpr std::string_view kFeedNoun = "the launcher update feed";
constexpr std::string_view kDownloadNoun = "the launcher update download";

bool is_http_address(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

// Gives null both for an absent key and for a value that is not a string, so {"version": 2} is
// reported like a missing version; the pointer borrows from object and is valid only while object
// lives.
const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

UpdaterSettings configured_updater_settings() {
  return {{feed_address(Environment::production)}, build::kUpdaterPublicKey, build::kVersion};
}

// Only "pubkey" is required. A missing "endpoints" leaves the list empty, but one that is present
// and is not a list of strings fails; for example {"pubkey": "k", "endpoints": "x"} is refused.
// Other members are not read.
Result<UpdaterSettings> read_updater_settings(std::string_view json_text, std::string version) {
  auto invalid = [](std::string_view cause) { return failf("the launcher's updater settings are not valid: {}", cause); };
  auto v = json::parse(json_text);
  if (!v) return invalid(v.error().message());
  if (!v->is_object()) return invalid("they are not a JSON object");
  const std::string* pubkey = string_member(*v, "pubkey");
  if (!pubkey) return invalid("they have no \"pubkey\" text");
  // The key is kept as text here and parsed only by Updater::build, so a malformed key still
  // passes this function.
  UpdaterSettings settings{{}, *pubkey, std::move(version)};
  if (const json::Value* endpoints = v->find("endpoints")) {
    auto list = json::read_list<std::string>(*endpoints, json::read_string);
    if (!list) return invalid(fmt::format("\"endpoints\": {}", list.error().message()));
    settings.endpoints = std::move(*list);
  }
  return settings;
}

std::string feed_address(Environment environment) {
  return server_origins(environment).media + std::string(kFeedPath);
}

// The checks run in a fixed order, which decides the error a caller sees: key, then version, then
// address. settings.endpoints is not read; endpoint takes their place.
Result<Updater> Updater::build(const UpdaterSettings& settings, std::string endpoint, UpdaterOptions options) {
  Updater u;
  TV_ASSIGN(u.key_, parse_minisign_public_key(settings.pubkey));
  auto running = parse_semver(settings.version);
  if (!running) return failf("the launcher's version {} is not a semantic version", settings.version);
  u.running_ = std::move(*running);
  if (!is_http_address(endpoint)) {
    return failf("the launcher update feed address {} is not an http or https address", endpoint);
  }
  u.endpoint_ = std::move(endpoint);
  u.options_ = std::move(options);
  return u;
}

// The version is compared before the platform entry is looked at, so a feed that offers nothing
// newer succeeds even if it has no entry for this platform.
Result<std::optional<AvailableUpdate>> Updater::check() const {
  TV_ASSIGN(const std::string body,
            fetch(endpoint_, kFeedNoun, {options_.max_feed_bytes, options_.feed_timeout}, options_.trust));
  auto feed = json::parse(body);
  if (!feed) return failf("{} {} is not JSON: {}", kFeedNoun, endpoint_, feed.error().message());
  auto invalid = [&](std::string_view cause) { return failf("{} {} is not valid: {}", kFeedNoun, endpoint_, cause); };
  if (!feed->is_object()) return invalid("it is not an object");

  const std::string* version = string_member(*feed, "version");
  if (!version) return invalid("it has no \"version\" text");
  const auto offered = parse_semver(*version);
  if (!offered) return failf("{} offers the version \"{}\", which is not a semantic version", kFeedNoun, *version);
  // Zero or below means equal or older, and both give no update: against a running 0.1.0,
  // "0.1.0+build.7" ties because build metadata has no precedence, and "0.1.0-rc.1" ranks below
  // the release.
  if (compare_precedence(*offered, running_) <= 0) return std::nullopt;

  const json::Value* platforms = feed->find("platforms");
  // A missing or non-object "platforms", a missing entry and a missing url or signature all end in
  // the same "no download" error below.
  const json::Value* entry = platforms && platforms->is_object() ? platforms->find(kUpdatePlatform) : nullptr;
  const std::string* url = entry ? string_member(*entry, "url") : nullptr;
  const std::string* signature = entry ? string_member(*entry, "signature") : nullptr;
  if (!url || !signature) return failf("{} offers {} but no download for {}", kFeedNoun, *version, kUpdatePlatform);
  if (!is_http_address(*url)) return invalid(fmt::format("its download address {} is not http or https", *url));
  return AvailableUpdate{*version, *url, *signature};
}

Result<void> Updater::download_and_install(const AvailableUpdate& update,
                                           const std::filesystem::path& executable) const {
  // The signature is decoded before any file is created or any byte is fetched, so text that is
  // not base64 fails with no download and nothing written.
  auto signature_file = base64_decode(update.signature);
  if (!signature_file) {
    // The outer context is the text callers see, and it is the same as the text for a signature
    // that is not minisign's.
    return fail(Error("the feed's signature is not standard base64")
                    .context("the launcher update's signature is not a minisign signature"));
  }
  // Written beside the executable as it arrives, checked there, and only
  // then renamed over it; removed when anything fails.
  TV_ASSIGN(PendingUpdate pending, PendingUpdate::create(executable));
  TV_TRY(fetch_to_file(update.url, kDownloadNoun, {options_.max_download_bytes, options_.download_timeout},
                       pending.stream(), options_.trust));
  TV_TRY(pending.finish_writing());
  // The decoded bytes are viewed as text without a copy; signature_file lives until the function
  // returns, which outlasts the view.
  const std::string_view signature_text(reinterpret_cast<const char*>(signature_file->data()), signature_file->size());
  // Verification reads the finished file from disk, so it must come after finish_writing; install
  // is reached only when it passes.
  TV_TRY(verify_minisign_file(key_, signature_text, pending.path()));
  return pending.install();
}

Result<std::optional<std::string>> run_self_update(const UpdaterSettings& settings, std::string feed,
                                                   bool install_now, const std::filesystem::path& executable,
                                                   UpdaterOptions options) {
  // The feed argument replaces settings.endpoints, and the executable is used only when
  // install_now is set.
  TV_ASSIGN(const Updater updater, Updater::build(settings, std::move(feed), std::move(options)));
  TV_ASSIGN(const std::optional<AvailableUpdate> update, updater.check());
  if (!update) return std::nullopt;
  if (install_now) TV_TRY(updater.download_and_install(*update, executable));
  // The offered version is returned whether or not it was installed; with install_now, a failed
  // install returns its error in its place.
  return update->version;
}

Result<std::optional<std::string>> run_self_update(const UpdaterSettings& settings, Environment environment,
                                                   bool install_now) {
  std::filesystem::path executable;
  // The running executable is looked up only when an install will use it, so a check-only run
  // cannot fail on that lookup.
  if (install_now) {
    TV_ASSIGN(executable, running_executable());
  }
  // The environment's feed replaces the configured endpoints, and the default bounds apply.
  return run_self_update(settings, feed_address(environment), install_now, executable);
}

}  // namespace tv::updater
