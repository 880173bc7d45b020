// The origins of each environment's servers: the API, the website and the
// media host (self-update feed, images), from the build settings.
#pragma once

#include <string>
#include <string_view>

#include "config/settings.h"

namespace tv {

struct ServerOrigins {
  std::string api;    // the API base, the part before "/v1"
  std::string site;   // the website
  std::string media;  // the media host
};

ServerOrigins server_origins(Environment environment);

// Builds with tests on only: when set, the variable of an environment names
// one origin that stands for all three of its servers, so that end-to-end
// tests can serve the reference server on ports of their own. Release
// builds never read it.
std::string_view test_server_variable(Environment environment);

}  // namespace tv
