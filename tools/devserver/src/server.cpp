#include "server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <unordered_map>

#include "common.h"
#include "install/manifest.h"
#include "make_build.h"
#include "signin.h"
#include "signing.h"
#include "util/codec.h"
#include "util/json.h"
#include "util/sha256.h"

namespace tv::devserver {
namespace {

using httplib::Request;
using httplib::Response;

// Ten minutes for codes and pending approvals, measured on now_ms, so advancing the test clock can
// expire them.
constexpr std::int64_t kCodeLifetimeMs = 10 * 60 * 1000;
// Once full, further requests go unlogged until DELETE /_control/requests clears the log.
constexpr std::size_t kLogLimit = 100'000;
// Objects are sent from their files in blocks of this size.
constexpr std::size_t kSendBlock = 1 << 20;

// The body is set together with the status.
void reply_json(Response& res, int status, const json::Value& v) {
  res.status = status;
  res.set_content(json::write_compact(v), "application/json");
}

// The API's error shape: {"error": {"code": ..., "message": ...}}.
void reply_error(Response& res, int status, std::string_view code, std::string_view message) {
  reply_json(res, status,
             json::Value::object({{"error", json::Value::object({{"code", code}, {"message", message}})}}));
}

// The page body is wrapped by signin_page.
void reply_page(Response& res, int status, std::string_view title, std::string_view body_html) {
  res.status = status;
  res.set_content(signin_page(title, body_html), "text/html; charset=utf-8");
}

// Any status not listed, for example 418 from a fault rule or an httplib error, gets the "fault"
// code and message.
std::pair<std::string_view, std::string_view> default_error(int status) {
  switch (status) {
    case 401: return {"unauthorized", "Your session has ended. Please sign in again."};
    case 403: return {"download_token_expired", "The download token has expired."};
    case 404: return {"not_found", "Not found."};
    case 500: return {"internal", "Something broke on the server."};
    case 503: return {"unavailable", "Thornvale's servers are busy. Try again in a moment."};
    default: return {"fault", "Injected failure."};
  }
}

// The prefix is matched exactly and case-sensitively; "Bearer" alone or "Bearer " with nothing
// after it gives no token.
std::optional<std::string> bearer(const Request& req) {
  const std::string h = req.get_header_value("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (!h.starts_with(kPrefix) || h.size() == kPrefix.size()) return std::nullopt;
  return h.substr(kPrefix.size());
}

// displayName appears only when the account has one.
json::Value account_json(const Account& a) {
  json::Value v = json::Value::object({{"id", a.id}, {"email", a.email}});
  if (a.display_name) v.set("displayName", *a.display_name);
  v.set("verified", a.verified);
  return v;
}

// Object keys that may be served: what make-build writes and nothing else,
// so that no request reaches outside the store.
bool is_servable_key(const std::string& key) {
  // Example: "chunks/ab/" plus 64 lowercase hex and ".zst" passes; uppercase hex or a "../"
  // segment fails, since every id must start with a letter, digit, '_' or '-'.
  static const std::regex re(
      R"(manifests/[A-Za-z0-9_-][A-Za-z0-9._-]*\.json|chunks/[0-9a-f]{2}/[0-9a-f]{64}\.zst|)"
      R"(patches/[A-Za-z0-9_-][A-Za-z0-9._-]*/[A-Za-z0-9_-][A-Za-z0-9._-]*/[0-9a-f]{64}\.zst)");
  return std::regex_match(key, re);
}

// No requests_left means the token allows any number of requests until it expires.
struct DownloadToken {
  std::int64_t expires_ms = 0;
  std::optional<std::uint64_t> requests_left;
};

// A sign-in waiting for the approval page's answer, keyed in pending by the form's request id.
struct PendingSignin {
  std::string challenge;
  std::string redirect_uri;
  std::string state;
  std::int64_t created_ms = 0;
};

// What exchange_code needs to redeem a code: the PKCE challenge, the exact redirect URI and the
// account it signs in.
struct IssuedCode {
  std::string challenge;
  std::string redirect_uri;
  std::string account;
  std::int64_t expires_ms = 0;
};

// A rule may name a method and matches a path exactly or by prefix; once a counted rule reaches
// zero it stays in the list but no longer applies.
bool rule_applies(const FaultRule& r, const Request& req) {
  if (r.method && *r.method != req.method) return false;
  if (r.prefix ? !req.path.starts_with(r.path) : req.path != r.path) return false;
  return !r.times || *r.times > 0;
}

// Shared with the content provider, so the descriptor stays open while httplib may still read it
// and is closed when the last copy goes.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Answers with the file's content, read block by block into a buffer of the
// serving thread and sent from there: no copy of the whole object on the
// heap. False when the file cannot be opened as a regular file.
bool serve_file(Response& res, const std::filesystem::path& path, const char* type) {
  auto file = std::make_shared<OpenFile>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // Missing files and directories return false, and the caller answers 404; OpenFile closes any
  // opened descriptor.
  if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  res.status = 200;
  // An empty file is answered directly, without a provider.
  if (st.st_size == 0) {
    res.set_content("", type);
    return true;
  }
  res.set_content_provider(static_cast<std::size_t>(st.st_size), type,
                           [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             // One 1 MiB block per serving thread, reused for every reply that
                             // thread sends.
                             thread_local std::unique_ptr<char[]> block(new char[kSendBlock]);
                             // pread reads at the given offset without moving a shared file
                             // position.
                             const ssize_t got = ::pread(file->fd, block.get(), std::min(length, kSendBlock),
                                                         static_cast<off_t>(offset));
                             if (got <= 0) return false;  // the file shrank or broke: drop the connection
                             return sink.write(block.get(), static_cast<std::size_t>(got));
                           });
  return true;
}

struct LoggedRequest {
  std::string method;
  std::string path;
  int status = 0;
  std::uint64_t bytes = 0;
};

}  // namespace

// Holds one environment's config, its httplib server and the state the handlers and control routes
// change.
struct EnvironmentServer::Impl {
  EnvironmentConfig config;
  httplib::Server http;
  std::uint16_t port = 0;

  // The feed's artefacts, signed once at start.
  struct Artefact {
    std::string platform;
    std::string name;  // under /launcher/download/
    // The artefact's content, served as is by download_artefact.
    std::string bytes;
    std::string signature;  // base64 of the minisign signature file
  };
  std::vector<Artefact> artefacts;

  // Added to real time by now_ms; changed only by /_control/clock, and atomic because it is read
  // outside the mutex.
  std::atomic<std::int64_t> clock_offset_ms{0};

  // Request handlers run on several pool threads at once, so every field below is read and written
  // only while holding this mutex.
  std::mutex mutex;  // guards everything below; never held across I/O or a delay
  std::vector<ChannelConfig> channels;
  DownloadPolicy downloads;
  Faults faults;
  // Reset whenever faults are posted, so channel_fail_after counts from then on.
  std::uint64_t channel_requests = 0;  // since the faults were last set
  // Seeded from accounts that carry a token; exchange_code adds tokens and sign_out removes them.
  std::unordered_map<std::string, std::string> account_tokens;  // token -> account id
  std::unordered_map<std::string, DownloadToken> download_tokens;
  std::unordered_map<std::string, PendingSignin> pending;  // approval page request id
  std::unordered_map<std::string, IssuedCode> codes;
  std::vector<LoggedRequest> log;

  // Control routes change these copies, while config itself is not changed after construction.
  explicit Impl(EnvironmentConfig c) : config(std::move(c)) {
    channels = config.channels;
    downloads = config.downloads;
    faults = config.faults;
    for (const Account& a : config.accounts) {
      if (a.token) account_tokens[*a.token] = a.id;
    }
  }

  // Real time plus the test offset; token expiry, code expiry and serverTime all use it.
  std::int64_t now_ms() const { return unix_millis() + clock_offset_ms.load(); }
  // Built from the bound port, so URLs in replies point at this server even when any free port was
  // asked.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // The pointer refers into config.accounts, which does not change after construction.
  const Account* find_account(const std::string& id) const {
    for (const Account& a : config.accounts) {
      if (a.id == id) return &a;
    }
    return nullptr;
  }

  // --- fault rules -----------------------------------------------------------

  std::optional<FaultRule> take_rule(const Request& req) {
    // The first matching rule in list order wins. A counted rule loses one use here, and a copy is
    // returned so the caller can use it after the lock is released.
    std::lock_guard lock(mutex);
    for (FaultRule& r : faults.rules) {
      if (!rule_applies(r, req)) continue;
      if (r.times) --*r.times;
      return r;
    }
    return std::nullopt;
  }

  // Whether a fault rule would take this request, without using it up.
  bool rule_pending(const Request& req) {
    // Lets content() decide whether to load the body into memory; apply_rules later takes the rule
    // for real.
    std::lock_guard lock(mutex);
    return std::any_of(faults.rules.begin(), faults.rules.end(),
                       [&](const FaultRule& r) { return rule_applies(r, req); });
  }

  // Ends a fault's silence early when the server stops.
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  // Set once by stop and never cleared.
  bool stopping = false;

  // False once the server is stopping.
  bool quiet_for(std::chrono::milliseconds d) {
    // True after the full wait; false when stop was called before or during it, so fault delays
    // end at shutdown.
    std::unique_lock lock(stop_mutex);
    return !stop_cv.wait_for(lock, d, [&] { return stopping; });
  }

  // The body as a network or a broken cache would deliver it: the reply's
  // own bytes or `flood` zero bytes, behind the announced length (none: sent
  // chunked), at a pace, or cut by a silence after which the connection
  // drops.
  void stream_faults(const FaultRule& rule, Response& res) {
    // The body moves into a shared_ptr because the providers outlive this call and are copied by
    // httplib.
    auto body = std::make_shared<std::string>(std::move(res.body));
    // With flood the reply becomes that many zero bytes instead of its own body.
    const std::uint64_t total = rule.flood ? *rule.flood : body->size();
    const bool zeros = rule.flood.has_value();
    const std::string type = res.get_header_value("Content-Type");
    res.body.clear();
    res.headers.erase("Content-Type");
    // Pieces of a tenth of a second at the pace.
    const std::uint64_t piece = rule.bytes_per_second ? std::max<std::uint64_t>(1, *rule.bytes_per_second / 10) : 64 << 10;
    auto send = [this, rule, body, total, zeros, piece](std::uint64_t offset, std::uint64_t length,
                                                         httplib::DataSink& sink) -> bool {
      // Pieces are capped to end exactly at stall_after, then this waits stall_ms, or until stop,
      // and returns false, which drops the connection.
      if (rule.stall_after && offset >= *rule.stall_after) {
        quiet_for(std::chrono::milliseconds(rule.stall_ms));
        return false;
      }
      if (offset >= total) return false;
      std::uint64_t n = std::min({length, total - offset, piece});
      if (rule.stall_after) n = std::min(n, *rule.stall_after - offset);
      // Waits n×1000/bps ms before writing; a stop during the wait drops the connection.
      if (rule.bytes_per_second &&
          !quiet_for(std::chrono::milliseconds(n * 1000 / *rule.bytes_per_second)))
        return false;
      static const std::string kZeros(64 << 10, '\0');
      return sink.write(zeros ? kZeros.data() : body->data() + offset, static_cast<std::size_t>(n));
    };
    // Advertises announce as the length while send produces at most total bytes, so a larger
    // announce ends in a dropped connection at total.
    if (rule.announce) {
      res.set_content_provider(static_cast<std::size_t>(*rule.announce), type,
                               [send](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return send(offset, length, sink);
                               });
      return;
    }
    if (!zeros) {
      res.set_content_provider(body->size(), type, [send](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return send(offset, length, sink);
      });
      return;
    }
    // A flood without announce is sent chunked, ending cleanly once total bytes are out.
    res.set_chunked_content_provider(type, [send, total](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= total) {
        sink.done();
        return true;
      }
      return send(offset, total - offset, sink);
    });
  }

  // Only replies below 400 are faulted, so a rule is not used up on an error. The order is delay,
  // then either an error status or body changes: corrupt, truncate, then a cut or streaming, where
  // a cut returns before any streaming applies.
  void apply_rules(const Request& req, Response& res) {
    if (res.status >= 400) return;
    std::optional<FaultRule> rule = take_rule(req);
    if (!rule) return;
    if (rule->delay_ms) quiet_for(std::chrono::milliseconds(rule->delay_ms));
    if (rule->status) {
      auto [code, message] = default_error(*rule->status);
      // A redirect turned into an error must not still send the browser on.
      res.headers.erase("Location");
      reply_error(res, *rule->status, rule->code.value_or(std::string(code)),
                  rule->message.value_or(std::string(message)));
      return;
    }
    // Example: a 10-byte body has every bit of byte 5 flipped.
    if (rule->corrupt && !res.body.empty()) res.body[res.body.size() / 2] ^= '\xff';
    if (rule->truncate && *rule->truncate < res.body.size()) res.body.resize(*rule->truncate);
    if (rule->cut) {
      // Announce the whole body, then drop the connection part way.
      auto body = std::make_shared<std::string>(std::move(res.body));
      // Example: a 1000-byte body with cut 300 announces 1000, sends 300 bytes, then drops the
      // connection.
      const std::size_t stop_at = std::min<std::size_t>(*rule->cut, body->size());
      const std::string type = res.get_header_value("Content-Type");
      res.body.clear();
      res.headers.erase("Content-Type");
      res.set_content_provider(body->size(), type,
                               [body, stop_at](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset >= stop_at) return false;
                                 sink.write(body->data() + offset, std::min(length, stop_at - offset));
                                 return true;
                               });
      return;
    }
    if (rule->bytes_per_second || rule->stall_after || rule->flood || rule->announce) stream_faults(*rule, res);
  }

  // Wraps a handler so fault rules see its finished reply.
  template <typename F>
  httplib::Server::Handler route(F handler) {
    return [this, handler](const Request& req, Response& res) {
      handler(req, res);
      apply_rules(req, res);
    };
  }

  // --- API -------------------------------------------------------------------

  void status(const Request& req, Response& res) {
    const auto token = bearer(req);
    std::lock_guard lock(mutex);
    const Account* account = nullptr;
    // status_unauthorized forces 401 even for a valid token.
    if (token && !faults.status_unauthorized) {
      if (auto it = account_tokens.find(*token); it != account_tokens.end()) account = find_account(it->second);
    }
    if (!account) {
      auto [code, message] = default_error(401);
      return reply_error(res, 401, code, message);
    }
    json::Array names;
    for (const ChannelConfig& c : channels) names.push_back(c.channel);
    reply_json(res, 200,
               json::Value::object({{"account", account_json(*account)},
                                    {"channels", json::Value(std::move(names))},
                                    {"environment", config.name},
                                    {"serverTime", now_ms()}}));
  }

  void channel(const Request& req, Response& res) {
    const std::string name = req.matches[1];
    ChannelConfig channel;
    DownloadToken token;
    std::string token_text = "dl_" + random_token(24);
    {
      std::lock_guard lock(mutex);
      // Every channel request counts, unknown names included: with channel_fail_after 2 the first
      // two pass and the third onward gets 503.
      ++channel_requests;
      if (faults.channel_fail_after && channel_requests > *faults.channel_fail_after) {
        auto [code, message] = default_error(503);
        return reply_error(res, 503, code, message);
      }
      auto it = std::find_if(channels.begin(), channels.end(), [&](const ChannelConfig& c) { return c.channel == name; });
      if (it == channels.end()) return reply_error(res, 404, "not_found", "No such channel.");
      channel = *it;
      token.expires_ms = now_ms() + downloads.token_seconds * 1000;
      if (downloads.token_requests) token.requests_left = downloads.token_requests;
    }
    // Read outside the lock: text gives the digest of the exact stored bytes, the parsed manifest
    // gives the total size.
    const std::string key = "manifests/" + channel.build + ".json";
    auto text = read_whole_file(config.store / key);
    auto manifest = load_stored_manifest(config.store, channel.build);
    if (!text || !manifest) {
      return reply_error(res, 500, "build_missing",
                         fmt::format("The build {} is not in the server's store.", channel.build));
    }
    std::uint64_t total = 0;
    for (const ManifestFile& f : manifest->files) total += f.size;
    {
      std::lock_guard lock(mutex);
      // The token is kept only once the build is known to be in the store, so a failed reply
      // leaves none behind.
      prune_tokens();
      download_tokens[token_text] = token;
    }
    reply_json(res, 200,
               json::Value::object({
                   {"channel", channel.channel},
                   {"build", channel.build},
                   {"manifest", origin() + "/content/" + key},
                   {"manifestSha256", sha256_hex(*text)},
                   {"totalBytes", total},
                   {"notes", channel.notes},
                   {"minLauncher", channel.min_launcher},
                   {"dlToken", token_text},
                   {"dlTokenExpires", token.expires_ms / 1000},
               }));
  }

  // Keeps the token table small on long runs; expired tokens answer 403
  // whether or not they are still listed.
  void prune_tokens() {
    // Runs only at 10,000 tokens or more, then drops the expired ones.
    if (download_tokens.size() < 10'000) return;
    const std::int64_t now = now_ms();
    std::erase_if(download_tokens, [now](const auto& kv) { return kv.second.expires_ms <= now; });
  }

  // code, redirectUri and verifier must all be strings; any missing or wrong field gives
  // invalid_request.
  void exchange_code(const Request& req, Response& res) {
    auto body = json::parse(req.body);
    std::string code, redirect_uri, verifier;
    bool complete = body && body->is_object();
    const std::pair<const char*, std::string*> fields[] = {
        {"code", &code}, {"redirectUri", &redirect_uri}, {"verifier", &verifier}};
    for (auto [key, out] : fields) {
      const json::Value* v = complete ? body->find(key) : nullptr;
      if (!v || !v->is_string()) {
        complete = false;
        break;
      }
      *out = v->as_string();
    }
    if (!complete) return reply_error(res, 400, "invalid_request", "The sign-in request is incomplete.");
    std::lock_guard lock(mutex);
    auto it = codes.find(code);
    if (it == codes.end()) {
      return reply_error(res, 400, "invalid_grant", "This sign-in has expired. Please sign in again.");
    }
    // A code is good for one attempt, right or wrong.
    const IssuedCode issued = it->second;
    // Erased before the checks, so a wrong URI or verifier also uses the code up.
    codes.erase(it);
    if (issued.expires_ms <= now_ms()) {
      return reply_error(res, 400, "invalid_grant", "This sign-in has expired. Please sign in again.");
    }
    if (redirect_uri != issued.redirect_uri) {
      return reply_error(res, 400, "invalid_grant", "The sign-in did not come back to the launcher. Please sign in again.");
    }
    if (!pkce_matches(verifier, issued.challenge)) {
      return reply_error(res, 400, "invalid_grant", "The sign-in could not be verified. Please sign in again.");
    }
    const Account* account = find_account(issued.account);
    if (!account) return reply_error(res, 500, "internal", "The account is gone.");
    const std::string token = "tv_" + random_token(32);
    // Each exchange adds a new token; tokens remain until signed out.
    account_tokens[token] = account->id;
    reply_json(res, 200, json::Value::object({{"token", token}, {"account", account_json(*account)}}));
  }

  // Answers 200 whether or not a token was sent or known.
  void sign_out(const Request& req, Response& res) {
    if (auto token = bearer(req)) {
      std::lock_guard lock(mutex);
      account_tokens.erase(*token);
    }
    reply_json(res, 200, json::Value::object({}));
  }

  void news(const Request& req, Response& res) {
    // Posts without a string kind count as "news".
    const std::string kind = req.has_param("kind") ? req.get_param_value("kind") : "news";
    std::size_t limit = 5;
    if (req.has_param("limit")) {
      try {
        limit = std::min<std::size_t>(std::stoul(req.get_param_value("limit")), 100);
      } catch (...) {
        return reply_error(res, 400, "invalid_request", "limit must be a number.");
      }
    }
    std::vector<json::Value> posts;
    for (const json::Value& p : config.news) {
      const json::Value* k = p.find("kind");
      if ((k && k->is_string() ? k->as_string() : std::string("news")) == kind) posts.push_back(p);
    }
    // Newest first by publish_at, which every post in the config must carry as an integer; equal
    // times keep the config order.
    std::stable_sort(posts.begin(), posts.end(), [](const json::Value& a, const json::Value& b) {
      return *json::read_i64(*a.find("publish_at")) > *json::read_i64(*b.find("publish_at"));
    });
    if (posts.size() > limit) posts.resize(limit);
    reply_json(res, 200, json::Value::object({{"posts", json::Value(json::Array(posts.begin(), posts.end()))}}));
  }

  // --- content ---------------------------------------------------------------

  // Counts the request against the token; false when the token is refused.
  bool admit_download(const Request& req) {
    // Checks in order: a token, no forced expiry, known, not expired, requests left. Example:
    // token_requests 3 lets three requests through and refuses the fourth with 403.
    const auto token = bearer(req);
    std::lock_guard lock(mutex);
    if (!token || faults.tokens_always_expire) return false;
    auto it = download_tokens.find(*token);
    if (it == download_tokens.end()) return false;
    if (it->second.expires_ms <= now_ms()) return false;
    if (it->second.requests_left) {
      if (*it->second.requests_left == 0) return false;
      --*it->second.requests_left;
    }
    return true;
  }

  void content(const Request& req, Response& res) {
    const std::string key = req.matches[1];
    // The token is checked and counted before the key, so a request for an unknown object still
    // uses up one request.
    if (!admit_download(req)) {
      auto [code, message] = default_error(403);
      return reply_error(res, 403, code, message);
    }
    if (!is_servable_key(key)) return reply_error(res, 404, "not_found", "No such object.");
    const char* type = key.ends_with(".json") ? "application/json" : "application/octet-stream";
    // A reply that a fault rule rewrites needs its body in memory; every
    // other one streams from its file, so that the server keeps pace with
    // the launcher and a static file server in the benchmarks.
    if (!rule_pending(req)) {
      if (!serve_file(res, config.store / key, type)) reply_error(res, 404, "not_found", "No such object.");
      return;
    }
    auto bytes = read_whole_file(config.store / key);
    if (!bytes) return reply_error(res, 404, "not_found", "No such object.");
    res.status = 200;
    res.set_content(std::move(*bytes), type);
  }

  // --- website sign-in -------------------------------------------------------

  std::string redirect_with_code(const std::string& challenge, const std::string& redirect_uri,
                                 const std::string& state) {
    // Called under the mutex.
    std::string s = faults.signin_wrong_state ? state + "-changed" : state;
    if (faults.signin_error) {
      return redirect_uri + "?error=" + form_encode_component(*faults.signin_error) + "&state=" +
             form_encode_component(s);
    }
    const std::string code = random_token(24);
    // The code always signs in the configured sign-in account.
    codes[code] = {challenge, redirect_uri, config.signin.account, now_ms() + kCodeLifetimeMs};
    return redirect_uri + "?code=" + form_encode_component(code) + "&state=" + form_encode_component(s);
  }

  void signin(const Request& req, Response& res) {
    const std::string challenge = req.get_param_value("challenge");
    const std::string redirect_uri = req.get_param_value("redirect_uri");
    const std::string state = req.get_param_value("state");
    // A code goes only to the launcher's own loopback listener; anything
    // else gets a page, never a redirect.
    if (!is_loopback_callback(redirect_uri)) {
      return reply_page(res, 400, "Sign-in link not valid",
                        "<p>This sign-in can only return to the Thornvale Launcher on this computer.</p>");
    }
    // The state must be between 1 and 512 characters.
    if (!is_s256_challenge(challenge) || state.empty() || state.size() > 512) {
      return reply_page(res, 400, "Sign-in link not valid", "<p>Please start the sign-in again from the launcher.</p>");
    }
    const Account* account = find_account(config.signin.account);
    if (!account) return reply_page(res, 500, "No account", "<p>The server has no account to sign in.</p>");
    std::lock_guard lock(mutex);
    if (config.signin.auto_approve) return res.set_redirect(redirect_with_code(challenge, redirect_uri, state), 302);
    const std::string id = random_token(18);
    // The random id in the hidden field is the only link between this page and the decision post.
    pending[id] = {challenge, redirect_uri, state, now_ms()};
    const std::string form =
        "<p>Sign in to the Thornvale Launcher as <b>" + html_escape(account->email) + "</b>?</p>" +
        "<form method=\"post\" action=\"/launcher/signin/decision\">"
        "<input type=\"hidden\" name=\"request\" value=\"" + html_escape(id) + "\">"
        "<button name=\"decision\" value=\"approve\" id=\"approve\">Sign in</button> "
        "<button name=\"decision\" value=\"deny\" id=\"deny\">Cancel</button></form>";
    reply_page(res, 200, "Sign in to Thornvale", form);
  }

  // The first value of each field wins. An unknown or expired id gives a page; otherwise the entry
  // is removed, and any decision other than "approve" redirects with access_denied.
  void signin_decision(const Request& req, Response& res) {
    std::string id, decision;
    for (const auto& [k, v] : form_decode(req.body)) {
      if (k == "request" && id.empty()) id = v;
      if (k == "decision" && decision.empty()) decision = v;
    }
    std::lock_guard lock(mutex);
    auto it = pending.find(id);
    if (it == pending.end() || it->second.created_ms + kCodeLifetimeMs <= now_ms()) {
      return reply_page(res, 400, "Sign-in expired", "<p>Please start the sign-in again from the launcher.</p>");
    }
    const PendingSignin p = it->second;
    pending.erase(it);
    if (decision == "approve") return res.set_redirect(redirect_with_code(p.challenge, p.redirect_uri, p.state), 302);
    res.set_redirect(p.redirect_uri + "?error=access_denied&state=" + form_encode_component(p.state), 302);
  }

  // --- self-update feed ------------------------------------------------------

  // A stand-in when no file is configured: a text for the installer, a
  // small shell script for the launcher executable, so that an updated
  // launcher can be run.
  static std::pair<std::string, std::string> generated_artefact(const std::string& platform,
                                                                const std::string& version) {
    // Example: version 1'2 becomes 1'\''2 in the script, which the shell reads back as 1'2. Any
    // other platform gets a text file named setup.exe.
    if (platform == kLinuxPlatform) {
      // Inside single quotes; a quote in the version closes them, is escaped and reopens them.
      std::string quoted;
      for (char c : version) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return {"thornvale-launcher-" + version + "-" + platform,
              "#!/bin/sh\necho 'Thornvale Launcher " + quoted + " (reference server stand-in)'\n"};
    }
    return {"thornvale-launcher-" + version + "-setup.exe",
            "Thornvale Launcher " + version + " installer (reference server stand-in)\n"};
  }

  // Runs once from start; any failure stops the server from starting. Names must be unique because
  // downloads are looked up by name.
  Result<void> prepare_update() {
    if (!config.update) return {};
    const UpdateConfig& u = *config.update;
    TV_ASSIGN(Signer signer, Signer::load_pem(config.updater_key));
    TV_ASSIGN(std::string id_text, read_whole_file(config.updater_key_id));
    TV_ASSIGN(auto key_id, with_context(parse_key_id(id_text), "key id " + config.updater_key_id.string()));
    for (const UpdateArtefact& a : u.artefacts) {
      Artefact out{a.platform, {}, {}, {}};
      if (a.file) {
        TV_ASSIGN(out.bytes, read_whole_file(*a.file));
        out.name = a.file->filename().string();
      } else {
        std::tie(out.name, out.bytes) = generated_artefact(a.platform, u.version);
      }
      for (const Artefact& earlier : artefacts) {
        if (earlier.name == out.name) return failf("two update artefacts are named {}", out.name);
      }
      // The signature comment records the signing time in seconds and the file name.
      const std::string comment = fmt::format("timestamp:{}\tfile:{}", unix_millis() / 1000, out.name);
      out.signature = base64_encode(as_bytes(minisign_sign(signer, key_id, as_bytes(out.bytes), comment)));
      artefacts.push_back(std::move(out));
    }
    return {};
  }

  void feed(const Request&, Response& res) {
    if (!config.update) return reply_error(res, 404, "not_found", "No launcher update is published.");
    const UpdateConfig& u = *config.update;
    json::Value platforms = json::Value::object({});
    for (const Artefact& a : artefacts) {
      // Each platform's URL is built from origin(), so it follows the bound port.
      platforms.set(a.platform, json::Value::object({{"signature", a.signature},
                                                     {"url", origin() + "/launcher/download/" + a.name}}));
    }
    reply_json(res, 200,
               json::Value::object({
                   {"version", u.version},
                   {"notes", u.notes},
                   {"pub_date", u.pub_date},
                   {"platforms", std::move(platforms)},
               }));
  }

  void download_artefact(const Request& req, Response& res) {
    // Matched by exact name against the artefacts signed at start.
    auto it = std::find_if(artefacts.begin(), artefacts.end(), [&](const Artefact& a) { return a.name == req.matches[1]; });
    if (!config.update || it == artefacts.end()) return reply_error(res, 404, "not_found", "Not found.");
    res.status = 200;
    res.set_content(it->bytes, "application/octet-stream");
  }

  // --- control ---------------------------------------------------------------

  template <typename T, typename F>
  std::optional<T> read_body(const Request& req, Response& res, F read) {
    // A parse error and a reader error both answer 400 here; the empty result tells the caller the
    // reply is already set.
    auto v = json::parse(req.body);
    if (!v) {
      reply_error(res, 400, "invalid_request", v.error().message());
      return std::nullopt;
    }
    auto r = read(*v);
    if (!r) {
      reply_error(res, 400, "invalid_request", r.error().report());
      return std::nullopt;
    }
    return std::move(*r);
  }

  // Control routes are registered without route(), so fault rules never touch them.
  void register_routes() {
    http.Get("/v1/launcher/status", route([this](const Request& q, Response& r) { status(q, r); }));
    http.Get(R"(/v1/launcher/channels/([^/]+))", route([this](const Request& q, Response& r) { channel(q, r); }));
    http.Post("/v1/launcher/token", route([this](const Request& q, Response& r) { exchange_code(q, r); }));
    http.Post("/v1/auth/signout", route([this](const Request& q, Response& r) { sign_out(q, r); }));
    http.Get("/v1/content/posts", route([this](const Request& q, Response& r) { news(q, r); }));
    // The captured key may contain slashes; content() checks it with is_servable_key.
    http.Get(R"(/content/(.+))", route([this](const Request& q, Response& r) { content(q, r); }));
    http.Get("/launcher/signin", route([this](const Request& q, Response& r) { signin(q, r); }));
    http.Post("/launcher/signin/decision", route([this](const Request& q, Response& r) { signin_decision(q, r); }));
    http.Get("/launcher/latest.json", route([this](const Request& q, Response& r) { feed(q, r); }));
    http.Get(R"(/launcher/download/([^/]+))", route([this](const Request& q, Response& r) { download_artefact(q, r); }));

    http.Get("/_control/faults", [this](const Request&, Response& res) {
      std::lock_guard lock(mutex);
      reply_json(res, 200, to_json(faults));
    });
    http.Post("/_control/faults", [this](const Request& req, Response& res) {
      auto f = read_body<Faults>(req, res, read_faults);
      if (!f) return;
      std::lock_guard lock(mutex);
      faults = std::move(*f);
      // Posting faults restarts the count used by channel_fail_after.
      channel_requests = 0;
      reply_json(res, 200, to_json(faults));
    });
    http.Post("/_control/downloads", [this](const Request& req, Response& res) {
      auto d = read_body<DownloadPolicy>(req, res, read_download_policy);
      if (!d) return;
      std::lock_guard lock(mutex);
      downloads = *d;
      reply_json(res, 200, json::Value::object({{"tokenRequests", downloads.token_requests},
                                                {"tokenSeconds", downloads.token_seconds}}));
    });
    http.Post("/_control/channels", [this](const Request& req, Response& res) {
      auto c = read_body<ChannelConfig>(req, res, read_channel);
      if (!c) return;
      std::lock_guard lock(mutex);
      // Replaces the channel of the same name, or adds it.
      auto it = std::find_if(channels.begin(), channels.end(), [&](const ChannelConfig& x) { return x.channel == c->channel; });
      if (it == channels.end()) {
        channels.push_back(*c);
      } else {
        *it = *c;
      }
      reply_json(res, 200, json::Value::object({{"channel", c->channel}, {"build", c->build}}));
    });
    http.Post("/_control/clock", [this](const Request& req, Response& res) {
      auto secs = read_body<std::int64_t>(req, res, [](const json::Value& v) -> Result<std::int64_t> {
        const json::Value* a = v.find("advanceSeconds");
        if (!a) return fail("needs \"advanceSeconds\"");
        return json::read_i64(*a);
      });
      if (!secs) return;
      // Example: advanceSeconds 3600 adds 3,600,000 ms to every later now_ms.
      clock_offset_ms += *secs * 1000;
      reply_json(res, 200, json::Value::object({{"now", now_ms()}}));
    });
    http.Get("/_control/requests", [this](const Request&, Response& res) {
      json::Array out;
      std::lock_guard lock(mutex);
      for (const LoggedRequest& l : log) {
        out.push_back(json::Value::object(
            {{"method", l.method}, {"path", l.path}, {"status", l.status}, {"bytes", l.bytes}}));
      }
      reply_json(res, 200, json::Value::object({{"requests", json::Value(std::move(out))}}));
    });
    http.Delete("/_control/requests", [this](const Request&, Response& res) {
      std::lock_guard lock(mutex);
      log.clear();
      reply_json(res, 200, json::Value::object({}));
    });

    http.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
      // Replies that already have a body or a content provider are left alone; only empty library
      // errors get the JSON error shape.
      if (!res.body.empty() || res.content_length_ > 0) return httplib::Server::HandlerResponse::Unhandled;
      auto [code, message] = default_error(res.status);
      reply_error(res, res.status, code, message);
      return httplib::Server::HandlerResponse::Handled;
    }));
    // Control requests are not logged; bytes is the provider's length when set, otherwise the body
    // size.
    http.set_logger([this](const Request& req, const Response& res) {
      if (req.path.starts_with("/_control/")) return;
      std::lock_guard lock(mutex);
      if (log.size() >= kLogLimit) return;
      log.push_back({req.method, req.path, res.status,
                     res.content_length_ ? res.content_length_ : static_cast<std::uint64_t>(res.body.size())});
    });
  }
};

EnvironmentServer::EnvironmentServer(EnvironmentConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
EnvironmentServer::~EnvironmentServer() = default;

const std::string& EnvironmentServer::name() const { return impl_->config.name; }
std::uint16_t EnvironmentServer::port() const { return impl_->port; }

// Must run once before run(): it prepares the feed, registers routes, applies settings and binds;
// it returns the port actually bound.
Result<std::uint16_t> EnvironmentServer::start(std::optional<std::uint16_t> port) {
  TV_TRY(with_context(impl_->prepare_update(), "self-update feed of " + impl_->config.name));
  impl_->register_routes();
  // Slow-reply faults park a worker each; keep plenty.
  impl_->http.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Request bodies over 1 MiB are refused.
  impl_->http.set_payload_max_length(1 << 20);
  // Without it a reply on a reused connection waits for the peer's delayed ACK.
  impl_->http.set_tcp_nodelay(true);
  // The library closes a connection after 5 requests by default; a launcher
  // fetching thousands of chunks over eight connections would reconnect all
  // the time.
  impl_->http.set_keep_alive_max_count(100'000);
  // The library's default shares the port (SO_REUSEPORT), so a second server
  // on a busy port would start and quietly split the connections with the
  // first. Allow only a quick restart over old connections.
  impl_->http.set_socket_options([](auto sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // 0 asks for any free port, and the bound port is returned.
  const std::uint16_t want = port.value_or(impl_->config.port);
  int bound = -1;
  if (want == 0) {
    bound = impl_->http.bind_to_any_port("127.0.0.1");
  } else if (impl_->http.bind_to_port("127.0.0.1", want)) {
    bound = want;
  }
  if (bound <= 0) return failf("{}: cannot listen on 127.0.0.1:{}", impl_->config.name, want);
  impl_->port = static_cast<std::uint16_t>(bound);
  return impl_->port;
}

// Blocks serving until stop is called.
void EnvironmentServer::run() { impl_->http.listen_after_bind(); }
// stopping is set under stop_mutex before the notify, so a quiet_for that begins later still sees
// it; then httplib is stopped.
void EnvironmentServer::stop() {
  {
    std::lock_guard lock(impl_->stop_mutex);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->http.stop();
}

}  // namespace tv::devserver
