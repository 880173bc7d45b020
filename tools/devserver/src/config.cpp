/*
 * Turns the hand-written JSON config into Config. load_config reads the file, parses the JSON and
 * calls parse_config with the file's folder as the base for relative paths. parse_config builds
 * production and then staging. For each one, pick takes the environment's own value or falls back
 * to the top-level one, and the resulting values go through per-type readers. read_config and the
 * field tables share one set of rules: unknown keys fail, null counts as absent, and absent fields
 * keep the struct's defaults. read_faults and to_json convert fault settings between JSON and
 * Faults.
 */
#include "config.h"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <vector>

#include "common.h"
#include "util/record.h"

#ifndef TV_DEVSERVER_KEYS_DIR
// The build may define another folder; a relative folder is later resolved against the config
// file's folder.
#define TV_DEVSERVER_KEYS_DIR "tools/devserver/keys"
#endif

namespace tv::devserver {
namespace fs = std::filesystem;

fs::path default_keys_dir() { return TV_DEVSERVER_KEYS_DIR; }

namespace {

// Config files are written by hand: an unknown key is far more likely a typo
// than something to skip.
Result<void> only_keys(const json::Value& v, std::span<const std::string_view> keys, std::string_view where) {
  // Keys are matched exactly, so "delayms" fails where "delayMs" is expected.
  if (!v.is_object()) return failf("{} must be an object", where);
  for (const auto& [k, _] : v.as_object()) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) return failf("unknown key \"{}\" in {}", k, where);
  }
  return {};
}

// Lets callers pass a brace list of keys directly.
Result<void> only_keys(const json::Value& v, std::initializer_list<std::string_view> keys, std::string_view where) {
  return only_keys(v, std::span<const std::string_view>(keys.begin(), keys.size()), where);
}

template <typename T, typename F>
Result<void> get(const json::Value& obj, std::string_view key, T& out, F read) {
  const json::Value* v = obj.find(key);
  // Absent or null leaves `out` untouched, so whatever default the caller set survives.
  if (!v || v->is_null()) return {};
  auto r = read(*v);
  // A value that does not read fails with its key added, e.g. "\"status\"" wrapped around the
  // reader's message.
  if (!r) return fail(std::move(r.error()).context("\"{}\"", key));
  out = std::move(*r);
  return {};
}

template <typename T, typename F>
Result<void> need(const json::Value& obj, std::string_view key, T& out, F read, std::string_view where) {
  // A required key that is absent or null fails with, for instance, "a channel needs \"build\"".
  if (!obj.find(key) || obj.find(key)->is_null()) return failf("{} needs \"{}\"", where, key);
  return get(obj, key, out, read);
}

// Reads a table's fields the way a hand-written file needs: an object with no
// keys but the table's and `also` (which the caller reads itself), null as
// absent, a required field that is absent "{where} needs ...", and a value
// that does not read wrapped in its key.
template <typename R, typename... F>
Result<void> read_config(const json::Fields<R, F...>& table, const json::Value& v, R& out, std::string_view where,
                         std::initializer_list<std::string_view> also = {}) {
  const auto own = json::field_keys(table);
  std::vector<std::string_view> keys(own.begin(), own.end());
  keys.insert(keys.end(), also.begin(), also.end());
  TV_TRY(only_keys(v, keys, where));
  Result<void> r;
  json::visit_fields(table, [&](const auto& f) {
    // After the first failing field, the remaining fields are skipped, so the error reported is
    // the earliest one.
    if (!r) return;
    auto read = [&](const json::Value& x) { return f.kind.read(x); };
    if (f.presence == json::Presence::Required)
      r = need(v, f.key, out.*(f.member), read, where);
    else
      r = get(v, f.key, out.*(f.member), read);
  });
  return r;
}

// Field tables: required fields must be present, and optional ones keep the struct defaults, such
// as verified = true or tokenSeconds = 3600.
constexpr auto kAccountFields = json::fields<Account>(
    "Account",
    json::required("id", &Account::id, json::text),
    json::required("email", &Account::email, json::text),
    json::optional("displayName", &Account::display_name, json::text),
    json::optional("verified", &Account::verified, json::boolean),
    json::optional("token", &Account::token, json::text));

constexpr auto kSigninFields = json::fields<SigninConfig>(
    "SigninConfig",
    json::optional("autoApprove", &SigninConfig::auto_approve, json::boolean),
    json::optional("account", &SigninConfig::account, json::text));

constexpr auto kDownloadPolicyFields = json::fields<DownloadPolicy>(
    "DownloadPolicy",
    json::optional("tokenRequests", &DownloadPolicy::token_requests, json::u64),
    json::optional("tokenSeconds", &DownloadPolicy::token_seconds, json::i64));

constexpr auto kChannelFields = json::fields<ChannelConfig>(
    "ChannelConfig",
    json::required("channel", &ChannelConfig::channel, json::text),
    json::required("build", &ChannelConfig::build, json::text),
    json::optional("notes", &ChannelConfig::notes, json::text),
    json::optional("minLauncher", &ChannelConfig::min_launcher, json::text));

constexpr auto kUpdateFields = json::fields<UpdateConfig>(
    "UpdateConfig",
    json::required("version", &UpdateConfig::version, json::text),
    json::optional("notes", &UpdateConfig::notes, json::text),
    json::optional("pubDate", &UpdateConfig::pub_date, json::text));

Result<int> read_int(const json::Value& v) {
  TV_ASSIGN(std::int64_t n, json::read_i64(v));
  // Only the range 0 to 999 is checked: 503 passes, while -1 and 1000 fail.
  if (n < 0 || n > 999) return fail("not an HTTP status");
  return static_cast<int>(n);
}

Result<Account> read_account(const json::Value& v) {
  Account a;
  TV_TRY(read_config(kAccountFields, v, a, "an account"));
  return a;
}

Result<SigninConfig> read_signin(const json::Value& v) {
  SigninConfig s;
  TV_TRY(read_config(kSigninFields, v, s, "\"signin\""));
  return s;
}

Result<FaultRule> read_rule(const json::Value& v) {
  // Fault rules are read by hand rather than from a table, because "key", "path" and "prefix" all
  // set the same member.
  TV_TRY(only_keys(v, {"method", "path", "prefix", "key", "status", "code", "message", "truncate", "cut", "corrupt",
                       "delayMs", "times", "bytesPerSecond", "stallAfter", "stallMs", "flood", "announce"},
                   "a fault rule"));
  FaultRule r;
  TV_TRY(get(v, "method", r.method, json::read_string));
  std::optional<std::string> key;
  TV_TRY(get(v, "key", key, json::read_string));
  std::optional<std::string> path;
  std::optional<std::string> prefix;
  TV_TRY(get(v, "path", path, json::read_string));
  TV_TRY(get(v, "prefix", prefix, json::read_string));
  // Adds the three presence flags: none gives 0 and two give 2, and both fail.
  if (!!key + !!path + !!prefix != 1) return fail("a fault rule needs exactly one of \"key\", \"path\" and \"prefix\"");
  // "key" is shorthand below /content/: key "chunks/ab/x" becomes path "/content/chunks/ab/x".
  if (key) r.path = "/content/" + *key;
  if (path) r.path = *path;
  if (prefix) {
    r.path = *prefix;
    r.prefix = true;
  }
  TV_TRY(get(v, "status", r.status, read_int));
  TV_TRY(get(v, "code", r.code, json::read_string));
  TV_TRY(get(v, "message", r.message, json::read_string));
  TV_TRY(get(v, "truncate", r.truncate, json::read_u64));
  TV_TRY(get(v, "cut", r.cut, json::read_u64));
  TV_TRY(get(v, "corrupt", r.corrupt, json::read_bool));
  TV_TRY(get(v, "delayMs", r.delay_ms, json::read_u64));
  TV_TRY(get(v, "times", r.times, json::read_u64));
  TV_TRY(get(v, "bytesPerSecond", r.bytes_per_second, json::read_u64));
  TV_TRY(get(v, "stallAfter", r.stall_after, json::read_u64));
  TV_TRY(get(v, "stallMs", r.stall_ms, json::read_u64));
  TV_TRY(get(v, "flood", r.flood, json::read_u64));
  TV_TRY(get(v, "announce", r.announce, json::read_u64));
  // An absent rate is fine, but an explicit 0 is refused.
  if (r.bytes_per_second && *r.bytes_per_second == 0) return fail("\"bytesPerSecond\" must be above 0");
  return r;
}

Result<UpdateConfig> read_update(const json::Value& v, const fs::path& base) {
  UpdateConfig u;
  // Set before reading, so an absent or null "pubDate" keeps this value.
  u.pub_date = "2025-01-01T00:00:00Z";
  // These three keys are allowed here but read by hand below.
  TV_TRY(read_config(kUpdateFields, v, u, "\"update\"", {"platform", "artefact", "linuxArtefact"}));
  std::string platform = "windows-x86_64";
  TV_TRY(get(v, "platform", platform, json::read_string));
  // The Linux entry is always added as the second entry, so it cannot also be the installer's
  // platform.
  if (platform == kLinuxPlatform) return fail("\"platform\" names the installer's platform; linux-x86_64 has \"linuxArtefact\"");
  std::optional<std::string> artefact, linux_artefact;
  TV_TRY(get(v, "artefact", artefact, json::read_string));
  TV_TRY(get(v, "linuxArtefact", linux_artefact, json::read_string));
  auto path = [&](const std::optional<std::string>& p) -> std::optional<fs::path> {
    if (!p) return std::nullopt;
    return base / *p;
  };
  // There are always exactly two entries, the installer platform first. An artefact that is not
  // given stays empty; a given one is taken relative to the config's folder.
  u.artefacts = {{platform, path(artefact)}, {std::string(kLinuxPlatform), path(linux_artefact)}};
  return u;
}

Result<json::Value> read_post(const json::Value& v) {
  // Only "publish_at" is checked, and it must read as an integer; the post is kept whole, other
  // keys unchecked.
  if (!v.is_object()) return fail("a news post must be an object");
  const json::Value* at = v.find("publish_at");
  if (!at) return fail("a news post needs \"publish_at\"");
  auto when = json::read_i64(*at);
  if (!when) return fail(std::move(when.error()).context("\"publish_at\""));
  return v;
}

template <typename T, typename F>
Result<std::vector<T>> list_of(const json::Value& v, F read) {
  return json::read_list<T>(v, read);
}

}  // namespace

Result<Faults> read_faults(const json::Value& v) {
  TV_TRY(only_keys(v, {"rules", "statusUnauthorized", "tokensAlwaysExpire", "channelFailAfter", "renewalFails",
                       "signinError", "signinWrongState"},
                   "\"faults\""));
  Faults f;
  // Each element of "rules" goes through read_rule, and a bad rule fails the whole list.
  TV_TRY(get(v, "rules", f.rules, [](const json::Value& x) { return list_of<FaultRule>(x, read_rule); }));
  TV_TRY(get(v, "statusUnauthorized", f.status_unauthorized, json::read_bool));
  TV_TRY(get(v, "tokensAlwaysExpire", f.tokens_always_expire, json::read_bool));
  TV_TRY(get(v, "channelFailAfter", f.channel_fail_after, json::read_u64));
  // renewalFails is not kept; it only sets channel_fail_after to 1 when no explicit value was
  // given.
  bool renewal_fails = false;
  TV_TRY(get(v, "renewalFails", renewal_fails, json::read_bool));
  // The first channel request of an install is the channel lookup; every
  // later one is a token renewal.
  if (renewal_fails && !f.channel_fail_after) f.channel_fail_after = 1;
  TV_TRY(get(v, "signinError", f.signin_error, json::read_string));
  TV_TRY(get(v, "signinWrongState", f.signin_wrong_state, json::read_bool));
  return f;
}

// Writes the rules back with the keys read_rule accepts. A rule read from "key" comes back as its
// full "path", and renewalFails comes back folded into channelFailAfter.
json::Value to_json(const Faults& f) {
  json::Array rules;
  for (const FaultRule& r : f.rules) {
    json::Value o = json::Value::object({});
    if (r.method) o.set("method", *r.method);
    o.set(r.prefix ? "prefix" : "path", r.path);
    if (r.status) o.set("status", *r.status);
    if (r.code) o.set("code", *r.code);
    if (r.message) o.set("message", *r.message);
    if (r.truncate) o.set("truncate", *r.truncate);
    if (r.cut) o.set("cut", *r.cut);
    // corrupt, delayMs and stallMs are written only when set or needed. stallMs only goes out
    // alongside stallAfter.
    if (r.corrupt) o.set("corrupt", true);
    if (r.delay_ms) o.set("delayMs", r.delay_ms);
    if (r.times) o.set("times", *r.times);
    if (r.bytes_per_second) o.set("bytesPerSecond", *r.bytes_per_second);
    if (r.stall_after) {
      o.set("stallAfter", *r.stall_after);
      o.set("stallMs", r.stall_ms);
    }
    if (r.flood) o.set("flood", *r.flood);
    if (r.announce) o.set("announce", *r.announce);
    rules.push_back(std::move(o));
  }
  return json::Value::object({
      {"rules", json::Value(std::move(rules))},
      {"statusUnauthorized", f.status_unauthorized},
      {"tokensAlwaysExpire", f.tokens_always_expire},
      {"channelFailAfter", f.channel_fail_after},
      {"signinError", f.signin_error},
      {"signinWrongState", f.signin_wrong_state},
  });
}

Result<DownloadPolicy> read_download_policy(const json::Value& v) {
  DownloadPolicy d;
  TV_TRY(read_config(kDownloadPolicyFields, v, d, "\"downloads\""));
  return d;
}

Result<ChannelConfig> read_channel(const json::Value& v) {
  ChannelConfig c;
  TV_TRY(read_config(kChannelFields, v, c, "a channel"));
  // A build such as "../x" or ".hidden" fails here, naming the id.
  if (!is_valid_build_id(c.build)) return failf("build id not allowed: {}", c.build);
  return c;
}

Result<Config> parse_config(const json::Value& root, const fs::path& base) {
  TV_TRY(only_keys(root, {"store", "accounts", "signin", "downloads", "faults", "updaterKey", "updaterKeyId",
                          "environments"},
                   "the config"));
  const json::Value* envs = root.find("environments");
  // "environments" is the only required top-level key, and it must be an object.
  if (!envs || !envs->is_object()) return fail("the config needs \"environments\"");
  TV_TRY(only_keys(*envs, {"production", "staging"}, "\"environments\""));

  Config config;
  // Always yields both environments, in this order, even if the file names only one.
  for (const char* name : {"production", "staging"}) {
    const json::Value* own = envs->find(name);
    // An environment the file leaves out reads as an empty object, so it gets the top-level values
    // and its default port.
    const json::Value empty = json::Value::object({});
    if (!own) own = &empty;
    const std::string where = fmt::format("environment {}", name);
    // Wraps an error in "environment production" or "environment staging".
    auto ctx = [&](Result<void> r) { return with_context(std::move(r), where); };
    TV_TRY(ctx(only_keys(*own, {"port", "store", "accounts", "signin", "downloads", "faults", "updaterKey",
                                "updaterKeyId", "channels", "news", "update"},
                         where)));
    // An environment's own value wins over the top-level one.
    auto pick = [&](std::string_view key) -> const json::Value& {
      if (const json::Value* v = own->find(key)) return *v;
      if (const json::Value* v = root.find(key)) return *v;
      // Static because pick returns a reference that must outlive the call.
      static const json::Value null;
      return null;
    };
    EnvironmentConfig env;
    env.name = name;
    // Below the ephemeral range (32768 and up on Linux, 49152 and up on
    // Windows): an outgoing connection can never be holding a default port.
    env.port = std::string_view(name) == "production" ? 17100 : 17200;
    // "port" is read only from the environment; the top level does not accept it.
    TV_TRY(ctx(get(*own, "port", env.port, json::read_u16)));

    const json::Value& store = pick("store");
    // A store is required at one of the two levels.
    if (store.is_null()) return failf("{} has no \"store\"", where);
    TV_ASSIGN(std::string store_text, with_context(json::read_string(store), where + " \"store\""));
    // The store path is taken relative to the config's folder.
    env.store = base / store_text;

    // Collects the picked values into one object so get applies the same absent-or-null rules to
    // them. A top-level null therefore counts as absent.
    const json::Value holder = json::Value::object({
        {"accounts", pick("accounts")}, {"signin", pick("signin")}, {"downloads", pick("downloads")},
        {"faults", pick("faults")}, {"updaterKey", pick("updaterKey")}, {"updaterKeyId", pick("updaterKeyId")},
    });
    TV_TRY(ctx(get(holder, "accounts", env.accounts, [](const json::Value& x) { return list_of<Account>(x, read_account); })));
    TV_TRY(ctx(get(holder, "signin", env.signin, read_signin)));
    // Without an explicit sign-in account, the first account is used, e.g. accounts ["a", "b"]
    // gives "a".
    if (env.signin.account.empty() && !env.accounts.empty()) env.signin.account = env.accounts.front().id;
    // A sign-in account that names no listed account fails, including any named account when the
    // list is empty.
    if (!env.signin.account.empty() &&
        std::none_of(env.accounts.begin(), env.accounts.end(), [&](const Account& a) { return a.id == env.signin.account; })) {
      return failf("{}: the sign-in account {} is not among the accounts", where, env.signin.account);
    }
    TV_TRY(ctx(get(holder, "downloads", env.downloads, read_download_policy)));
    TV_TRY(ctx(get(holder, "faults", env.faults, read_faults)));
    std::string key = (default_keys_dir() / "updater-dev.pem").string();
    std::string key_id = (default_keys_dir() / "updater-dev.keyid").string();
    TV_TRY(ctx(get(holder, "updaterKey", key, json::read_string)));
    TV_TRY(ctx(get(holder, "updaterKeyId", key_id, json::read_string)));
    // std::filesystem's "/" keeps an absolute key path as it is and puts a relative one under the
    // config's folder.
    env.updater_key = base / key;
    env.updater_key_id = base / key_id;

    // "channels", "news" and "update" come only from the environment itself, never from the top
    // level.
    TV_TRY(ctx(get(*own, "channels", env.channels, [](const json::Value& x) { return list_of<ChannelConfig>(x, read_channel); })));
    TV_TRY(ctx(get(*own, "news", env.news, [](const json::Value& x) { return list_of<json::Value>(x, read_post); })));
    if (const json::Value* u = own->find("update"); u && !u->is_null()) {
      TV_ASSIGN(UpdateConfig update, with_context(read_update(*u, base), where));
      env.update = std::move(update);
    }
    config.environments.push_back(std::move(env));
  }
  return config;
}

Result<Config> load_config(const fs::path& path) {
  TV_ASSIGN(std::string text, read_whole_file(path));
  TV_ASSIGN(json::Value v, with_context(json::parse(text), "config " + path.string()));
  // For a bare name like "devserver.json", parent_path is empty, so relative paths stay relative
  // to the working directory.
  return with_context(parse_config(v, path.parent_path()), "config " + path.string());
}

}  // namespace tv::devserver
