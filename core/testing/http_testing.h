// Seams for tests only: shorter time-outs so that a test of a silent server
// finishes in milliseconds, and a test root set for a loopback TLS server.
#pragma once

#include <chrono>
#include <string>

#include "api/http_client.h"

namespace tv {

void set_http_timeouts_for_testing(HttpClient& client, std::chrono::milliseconds api,
                                   std::chrono::milliseconds download);

// Trusts only `pem` instead of the built-in roots.
void set_root_certificates_for_testing(HttpClient& client, std::string pem);

}  // namespace tv
