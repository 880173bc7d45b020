// The launcher's one libcurl set-up, shared by the API client and the window
// program's self-update downloads: libcurl's global state, initialised once,
// and the options that every transfer of the launcher gets.
#pragma once

#include <chrono>

#include <curl/curl.h>

namespace tv {

// Initialises libcurl's global state on the first call; the result of that
// initialisation on every call.
CURLcode init_curl();

// On a fresh handle: libcurl's error text into `error_text` (CURL_ERROR_SIZE
// bytes), no signals, `url` over http or https only, the launcher's user
// agent, a 10-second connect time-out and `timeout` for the whole exchange,
// HTTP/2 over TLS where the server offers it, TLS 1.2 or later, and both
// certificate checks. Which roots to trust is the caller's. Returns the first
// option that libcurl refused, or CURLE_OK.
CURLcode set_transfer_options(CURL* easy, const char* url, std::chrono::milliseconds timeout, char* error_text);

}  // namespace tv
