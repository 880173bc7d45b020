// The launcher's one HTTP client: a single libcurl configuration and one pool
// of connections, DNS answers and TLS sessions that every request shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace tv {

enum class HttpMethod { Get, Post, Put, Patch, Delete };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Extra headers as "Name: value" lines.
  std::vector<std::string> headers;
  std::optional<std::string> body;
  // Covers the whole exchange: connecting, sending, the reply head and the
  // body. Zero: no limit on the whole, for a body that may take long.
  std::chrono::milliseconds timeout{30'000};
  // Once connected, the longest the server may send nothing while the reply
  // is awaited or read; time that the caller spends away between reads does
  // not count. Zero: no such limit.
  std::chrono::milliseconds stall_timeout{0};
};

// A reply whose head has arrived; the body is read from the network as the
// caller asks for it, so a large body never has to sit in memory whole.
class HttpResponse {
 public:
  struct Transfer;

  explicit HttpResponse(std::unique_ptr<Transfer> transfer);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const;
  // The Content-Length the server announced, when it did.
  std::optional<std::uint64_t> content_length() const;

  // The next block of the body; an empty block marks its end. The block stays
  // valid until the next call. A body cut short, a time-out, a stall or a
  // transport failure is an error, never an early end.
  Result<std::span<const std::uint8_t>> read_some();
  // The rest of the body, whole. More than `max_bytes` is an error of kind
  // Other, at once when the head announced more; every transport failure is
  // of kind Network.
  Result<std::string> read_all(std::uint64_t max_bytes = UINT64_MAX);

  // Whether the transfer ended because the server went silent for longer
  // than the request's stall time-out.
  bool stalled() const;

 private:
  std::unique_ptr<Transfer> transfer_;
};

struct HttpClientOptions {
  // An API request must be over within this time, whole.
  std::chrono::milliseconds api_timeout{30'000};
  // A download from the content server has no limit on its whole length (a
  // slow link may need long for a large object), only on silence: it ends
  // once no byte has arrived for this long.
  std::chrono::milliseconds stall_timeout{30'000};
  // PEM certificates trusted instead of the built-in root set when not empty
  // (a loopback TLS server of the tests).
  std::string root_certificates;
};

// Copies of the handle share one configuration and one pool; safe to use
// from many threads at once.
class HttpClient {
 public:
  struct Pool;

  // Builds the client; when libcurl cannot be set up the program stops with
  // the fatal message "http client" and the cause.
  static std::shared_ptr<HttpClient> create(HttpClientOptions options = {});

  HttpClient(std::shared_ptr<Pool> pool, HttpClientOptions options);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Sends the request and waits for the reply head. A failure to connect or
  // send, a time-out or an unreadable head is an error of kind Network whose
  // text is libcurl's description of the failure.
  Result<HttpResponse> send(const HttpRequest& request) const;

  std::chrono::milliseconds api_timeout() const { return options_.api_timeout; }
  std::chrono::milliseconds stall_timeout() const { return options_.stall_timeout; }

 private:
  // Shared with every open response, which must outlive no pool.
  std::shared_ptr<Pool> pool_;
  HttpClientOptions options_;
};

// The process-wide client that the programs share, built on first use with
// the default options and never destroyed: requests may still run on other
// threads while the program ends. Test builds take a shorter stall time-out
// from THORNVALE_TEST_STALL_MS, so that the end-to-end tests of a silent
// server take seconds.
std::shared_ptr<HttpClient> shared_http_client();

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view http_reason_phrase(std::uint16_t status);

}  // namespace tv
