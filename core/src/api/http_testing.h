// Seams for tests only: shorter time-outs so that a test of a silent server
// finishes in milliseconds.
#pragma once

#include <chrono>

#include "api/http_client.h"

namespace tv {

void set_http_timeouts_for_testing(HttpClient& client, std::chrono::milliseconds api,
                                   std::chrono::milliseconds download);

}  // namespace tv
