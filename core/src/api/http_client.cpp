#include "api/http_client.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <fmt/core.h>

#include "api/curl_setup.h"
#include "platform/system.h"

namespace tv::detail {
// The trusted root set, embedded at build time (PEM).
extern const unsigned char kRootCertificates[];
extern const std::size_t kRootCertificatesSize;
}  // namespace tv::detail

namespace tv {

namespace {

// A reader that falls behind stops the transfer (and so the socket) once
// this much is waiting, instead of buffering the whole body.
constexpr std::size_t kHighWater = 256 * 1024;

[[noreturn]] void fatal(std::string_view cause) {
  std::fprintf(stderr, "http client: %.*s\n", static_cast<int>(cause.size()), cause.data());
  std::abort();
}

Error transport_error(std::string text) { return Error(std::move(text), ErrorKind::Network); }

}  // namespace

// DNS answers and TLS sessions are shared through one CURLSH under a lock per
// kind of data. Connections are not: libcurl does not support one connection
// cache used by several threads at once (a transfer on one thread read a
// connection that another had freed). Each multi handle has a cache of its
// own, and a multi handle is lent to one transfer at a time, so a cache is
// never used by two threads at once while its connections still serve every
// later request, on whichever thread.
struct HttpClient::Pool {
  CURLSH* share = nullptr;
  // One lock per kind of shared data, as libcurl asks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mutex;
  std::vector<CURLM*> idle;  // multi handles that no transfer holds, the last returned last

  ~Pool() {
    for (CURLM* multi : idle) curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
  }

  CURLM* lend() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        CURLM* multi = idle.back();
        idle.pop_back();
        return multi;
      }
    }
    return curl_multi_init();
  }
  // The multi handle must hold no transfer.
  void give_back(CURLM* multi) {
    std::lock_guard lock(idle_mutex);
    idle.push_back(multi);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

struct HttpResponse::Transfer {
  std::shared_ptr<HttpClient::Pool> pool;  // keeps the share alive
  CURLM* multi = nullptr;                  // lent by the pool for this transfer alone
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string request_body;
  char error_text[CURL_ERROR_SIZE] = {};

  std::string pending;  // received, not yet handed out
  std::string handed;   // the block the caller holds
  // While the whole body is read: where it goes as it arrives, and how long
  // it may grow.
  std::string* sink = nullptr;
  std::uint64_t sink_max = 0;
  bool too_large = false;
  bool paused = false;
  bool head_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string failure;  // set when done with an error

  // The stall time-out (zero: none), when the server last sent anything
  // that was waited for, and whether the request has gone out on a
  // connection: until then the connect time-out is the only limit.
  std::chrono::milliseconds stall{0};
  std::chrono::steady_clock::time_point heard;
  bool connected = false;
  bool stalled = false;

  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) pool->give_back(multi);
    if (headers) curl_slist_free_all(headers);
  }

  std::string describe(CURLcode code) const {
    if (error_text[0] != '\0') return error_text;
    return curl_easy_strerror(code);
  }

  static int on_connected(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->connected = true;
    return CURL_PREREQFUNC_OK;
  }

  static size_t on_header(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->heard = std::chrono::steady_clock::now();
    std::size_t len = size * n;
    std::string_view line(p, len);
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      // Interim 1xx heads are followed by the real one.
      if (code >= 200) t->head_done = true;
    }
    return len;
  }

  static size_t on_body(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->heard = std::chrono::steady_clock::now();
    std::size_t len = size * n;
    if (t->sink) {
      t->head_done = true;
      if (len > t->sink_max - t->sink->size()) {
        t->too_large = true;
        return 0;  // ends the transfer
      }
      t->sink->append(p, len);
      return len;
    }
    if (t->pending.size() >= kHighWater) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the block and hands it over again
    }
    t->head_done = true;
    t->pending.append(p, len);
    return len;
  }

  // Runs the transfer until `ready()` holds or it ends. Silence counts only
  // from here: while the caller was away, nothing was waited for.
  template <typename Ready>
  void pump(Ready ready) {
    heard = std::chrono::steady_clock::now();
    while (!done && !ready()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        finish(CURLE_RECV_ERROR, curl_multi_strerror(mc));
        return;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->data.result, {});
      }
      if (done || ready()) return;
      int wait_ms = 1000;
      if (stall.count() > 0) {
        auto now = std::chrono::steady_clock::now();
        if (!connected) heard = now;
        auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - heard);
        if (silent >= stall) {
          stalled = true;
          finish(CURLE_OPERATION_TIMEDOUT,
                 fmt::format("no data from the server for {:g} s", static_cast<double>(stall.count()) / 1000));
          return;
        }
        wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait_ms, (stall - silent).count() + 1));
      }
      mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) {
        finish(CURLE_RECV_ERROR, curl_multi_strerror(mc));
        return;
      }
    }
  }

  void finish(CURLcode code, std::string text) {
    done = true;
    result = code;
    if (code != CURLE_OK) failure = text.empty() ? describe(code) : std::move(text);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK && status != 0) head_done = true;
  }

  void resume() {
    if (!paused) return;
    paused = false;
    // May hand over the held block at once, through on_body.
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::uint16_t HttpResponse::status() const {
  long code = 0;
  curl_easy_getinfo(transfer_->easy, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<std::uint16_t>(code);
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
  curl_off_t len = -1;
  if (curl_easy_getinfo(transfer_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK || len < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(len);
}

Result<std::span<const std::uint8_t>> HttpResponse::read_some() {
  Transfer& t = *transfer_;
  t.handed.clear();
  if (t.pending.empty()) {
    t.resume();
    t.pump([&] { return !t.pending.empty(); });
  }
  if (!t.pending.empty()) {
    std::swap(t.handed, t.pending);
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(t.handed.data()),
                                         t.handed.size());
  }
  if (t.result != CURLE_OK) return std::unexpected(transport_error(t.failure));
  return std::span<const std::uint8_t>();
}

Result<std::string> HttpResponse::read_all(std::uint64_t max_bytes) {
  Transfer& t = *transfer_;
  // The body goes from libcurl's buffer straight into the result, in one
  // allocation when its length was announced.
  // An announced length past the bound is refused before a byte is read.
  auto announced = content_length();
  if (announced && *announced > max_bytes) return failf("the reply is larger than {} bytes", max_bytes);
  std::string out;
  constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 30;
  if (announced && *announced <= kMaxReserve) out.reserve(static_cast<std::size_t>(*announced));
  t.handed.clear();
  if (t.pending.size() > max_bytes) return failf("the reply is larger than {} bytes", max_bytes);
  out.append(t.pending);
  t.pending.clear();
  t.sink = &out;
  t.sink_max = max_bytes;
  t.resume();  // may hand over the held block at once
  t.pump([] { return false; });
  t.sink = nullptr;
  if (t.too_large) return failf("the reply is larger than {} bytes", max_bytes);
  if (t.result != CURLE_OK) return std::unexpected(transport_error(t.failure));
  return out;
}

bool HttpResponse::stalled() const { return transfer_->stalled; }

std::shared_ptr<HttpClient> HttpClient::create(HttpClientOptions options) {
  if (CURLcode global = init_curl(); global != CURLE_OK) fatal(curl_easy_strerror(global));

  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!(info->features & CURL_VERSION_SSL)) fatal("libcurl was built without TLS");
  if (info->version_num < 0x074D00) fatal("libcurl 7.77 or later is needed for a built-in root set");
  if (detail::kRootCertificatesSize == 0) fatal("no trusted root certificates were built in");

  auto pool = std::make_shared<Pool>();
  pool->share = curl_share_init();
  if (!pool->share) fatal("cannot create the connection pool");
  auto check = [](CURLSHcode c) {
    if (c != CURLSHE_OK) fatal(curl_share_strerror(c));
  };
  check(curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get()));
  check(curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, &Pool::lock));
  check(curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock));
  check(curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS));
  check(curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION));
  return std::make_shared<HttpClient>(std::move(pool), std::move(options));
}

namespace {

HttpClientOptions shared_options() {
  HttpClientOptions options;
#ifdef TV_TEST_HOOKS
  // Test builds only; release builds never read it.
  if (auto v = platform::env_var("THORNVALE_TEST_STALL_MS")) {
    unsigned ms = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
    if (ec == std::errc() && end == v->data() + v->size() && ms > 0) options.stall_timeout = std::chrono::milliseconds(ms);
  }
#endif
  return options;
}

}  // namespace

std::shared_ptr<HttpClient> shared_http_client() {
  static const auto* shared = new std::shared_ptr<HttpClient>(HttpClient::create(shared_options()));
  return *shared;
}

HttpClient::HttpClient(std::shared_ptr<Pool> pool, HttpClientOptions options)
    : pool_(std::move(pool)), options_(std::move(options)) {}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  auto t = std::make_unique<HttpResponse::Transfer>();
  t->pool = pool_;
  t->easy = curl_easy_init();
  t->multi = pool_->lend();
  if (!t->easy || !t->multi) return std::unexpected(transport_error("cannot start a transfer"));

  CURL* e = t->easy;
  CURLcode rc = set_transfer_options(e, request.url.c_str(), request.timeout, t->error_text);
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_SHARE, pool_->share);
  // Trust only the built-in roots: no bundle file, no certificate folder.
  curl_blob roots{const_cast<unsigned char*>(detail::kRootCertificates), detail::kRootCertificatesSize,
                  CURL_BLOB_NOCOPY};
  if (const std::string& pem = options_.root_certificates; !pem.empty())
    roots = {const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  if (rc == CURLE_OK) {
    // A TLS backend without certificate folders (Schannel) refuses the
    // option, and has no folder to clear.
    CURLcode capath = curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    if (capath != CURLE_NOT_BUILT_IN) rc = capath;
  }
  set(CURLOPT_CAINFO_BLOB, &roots);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's head is not the reply's
  set(CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::on_header);
  set(CURLOPT_HEADERDATA, t.get());
  set(CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::on_body);
  set(CURLOPT_WRITEDATA, t.get());
  set(CURLOPT_PREREQFUNCTION, &HttpResponse::Transfer::on_connected);
  set(CURLOPT_PREREQDATA, t.get());
  t->stall = request.stall_timeout;

  switch (request.method) {
    // A body would otherwise turn the request into a POST.
    case HttpMethod::Get: if (request.body) set(CURLOPT_CUSTOMREQUEST, "GET"); break;
    case HttpMethod::Post: set(CURLOPT_POST, 1L); break;
    case HttpMethod::Put: set(CURLOPT_CUSTOMREQUEST, "PUT"); break;
    case HttpMethod::Patch: set(CURLOPT_CUSTOMREQUEST, "PATCH"); break;
    case HttpMethod::Delete: set(CURLOPT_CUSTOMREQUEST, "DELETE"); break;
  }
  std::vector<std::string> lines = request.headers;
  if (request.body || request.method == HttpMethod::Post) {
    t->request_body = request.body.value_or("");
    set(CURLOPT_POSTFIELDS, t->request_body.c_str());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    // No "Expect: 100-continue" round trip, and no form type libcurl would guess.
    lines.push_back("Expect:");
    if (!request.body) lines.push_back("Content-Type:");
  }
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(t->headers, line.c_str());
    if (!next) return std::unexpected(transport_error("out of memory for the request headers"));
    t->headers = next;
  }
  set(CURLOPT_HTTPHEADER, t->headers);
  if (rc != CURLE_OK) return std::unexpected(transport_error(t->describe(rc)));

  CURLMcode mc = curl_multi_add_handle(t->multi, e);
  if (mc != CURLM_OK) return std::unexpected(transport_error(curl_multi_strerror(mc)));

  HttpResponse::Transfer& tr = *t;
  tr.pump([&] { return tr.head_done; });
  if (!tr.head_done) {
    return std::unexpected(
        transport_error(tr.result != CURLE_OK ? tr.failure : std::string("no reply from the server")));
  }
  return HttpResponse(std::move(t));
}

std::string_view http_reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace tv
