/*
 * Sets up libcurl for the launcher: init_curl runs the process-wide global initialisation once and
 * reports its outcome, and set_transfer_options gives a new easy handle the launcher's URL, agent,
 * time-outs and TLS settings.
 */
#include "api/curl_setup.h"

#include <mutex>

namespace tv {

namespace {

constexpr const char* kUserAgent = "ThornvaleLauncher/0.1.0";
constexpr long kConnectTimeoutMs = 10'000;

}  // namespace

CURLcode init_curl() {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  // call_once keeps the first outcome, so a failed initialisation is returned again on every later
  // call and never retried.
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return global;
}

CURLcode set_transfer_options(CURL* e, const char* url, std::chrono::milliseconds timeout, char* error_text) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    // After the first refusal, no further options are set, so rc holds that first failing code.
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, url);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_USERAGENT, kUserAgent);
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  return rc;
}

}  // namespace tv
