#include "updater/fetch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "api/curl_setup.h"
#include "api/http_client.h"

namespace tv::updater {
namespace {

constexpr long kMaxRedirects = 5;

enum class Stop { None, Status, TooLarge };

// Where a body goes: into memory, or into a file as it arrives.
struct Sink {
  CURL* easy = nullptr;
  std::uint64_t max_bytes = 0;
  std::string body;
  std::FILE* file = nullptr;
  std::uint64_t taken = 0;
  bool write_failed = false;
  bool head_read = false;
  long status = 0;
  Stop stop = Stop::None;

  // Looks at the final reply's status once, before any of its body is kept.
  void read_head() {
    head_read = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  }

  static size_t on_body(char* p, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    const std::size_t len = size * n;
    if (!s->head_read) s->read_head();
    // Returning less than `len` ends the transfer with a write error.
    if (s->status != 200) return s->stop = Stop::Status, 0;
    if (len > s->max_bytes - s->taken) return s->stop = Stop::TooLarge, 0;
    if (s->file) {
      if (std::fwrite(p, 1, len, s->file) != len) return s->write_failed = true, 0;
    } else {
      s->body.append(p, len);
    }
    s->taken += len;
    return len;
  }
};


Result<void> perform(const std::string& url, std::string_view noun, const FetchLimits& limits, const FetchTrust& trust,
                     Sink& sink) {
  if (CURLcode global = init_curl(); global != CURLE_OK)
    return fail(fmt::format("can't reach {} {}: {}", noun, url, curl_easy_strerror(global)), ErrorKind::Network);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return fail(fmt::format("can't reach {} {}: cannot start a transfer", noun, url), ErrorKind::Network);

  sink.easy = easy.get();
  sink.max_bytes = limits.max_bytes;
  char error_text[CURL_ERROR_SIZE] = {};
  const std::string roots = trust.roots_file ? trust.roots_file->string() : std::string();

  CURL* e = easy.get();
  // The launcher's transfer set-up; what follows is the downloads' own:
  // redirects, the system's roots, the size bound and the sink.
  CURLcode rc = set_transfer_options(e, url.c_str(), limits.timeout, error_text);
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https://") ? "https" : "http,https");
  // Left unset, libcurl uses the system's bundle it was built with.
  if (!roots.empty()) {
    set(CURLOPT_CAINFO, roots.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  // A length announced beyond the limit is refused before any body arrives.
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  set(CURLOPT_WRITEFUNCTION, &Sink::on_body);
  set(CURLOPT_WRITEDATA, &sink);
  if (rc != CURLE_OK) return fail(fmt::format("can't reach {} {}: {}", noun, url, curl_easy_strerror(rc)), ErrorKind::Network);

  rc = curl_easy_perform(e);
  if (!sink.head_read) sink.read_head();
  auto too_large = [&] { return fail(fmt::format("{} {} is larger than {} bytes", noun, url, limits.max_bytes)); };

  if (sink.write_failed) return failf("can't write {} {}: {}", noun, url, std::strerror(errno));
  if (sink.stop == Stop::TooLarge) return too_large();
  // An error reply is reported as such, also when its body was too long to read.
  const bool head_ok = rc == CURLE_OK || rc == CURLE_FILESIZE_EXCEEDED || sink.stop == Stop::Status;
  if (head_ok && sink.status != 200) {
    return fail(fmt::format("{} {} answered {} {}", noun, url, sink.status,
                            http_reason_phrase(static_cast<std::uint16_t>(sink.status))));
  }
  if (rc == CURLE_FILESIZE_EXCEEDED) return too_large();
  if (rc != CURLE_OK) {
    const std::string detail = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(rc);
    return fail(fmt::format("can't reach {} {}: {}", noun, url, detail), ErrorKind::Network);
  }
  return {};
}

}  // namespace

Result<std::string> fetch(const std::string& url, std::string_view noun, const FetchLimits& limits,
                          const FetchTrust& trust) {
  Sink sink;
  TV_TRY(perform(url, noun, limits, trust, sink));
  return std::move(sink.body);
}

Result<std::uint64_t> fetch_to_file(const std::string& url, std::string_view noun, const FetchLimits& limits,
                                    std::FILE* out, const FetchTrust& trust) {
  Sink sink;
  sink.file = out;
  TV_TRY(perform(url, noun, limits, trust, sink));
  if (std::fflush(out) != 0) return failf("can't write {} {}: {}", noun, url, std::strerror(errno));
  return sink.taken;
}

}  // namespace tv::updater
