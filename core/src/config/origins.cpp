/*
 * Gives the API, site and media origins of an environment from the build settings. In builds with
 * TV_TEST_HOOKS, a non-empty test variable overrides all three with its single value.
 */
#include "config/origins.h"

#include "config/build_config.h"
#include "platform/system.h"

namespace tv {

std::string_view test_server_variable(Environment environment) {
  return environment == Environment::staging ? "THORNVALE_TEST_SERVER_STAGING" : "THORNVALE_TEST_SERVER_PRODUCTION";
}

ServerOrigins server_origins(Environment environment) {
#ifdef TV_TEST_HOOKS
  // An empty value counts as unset.
  if (auto origin = platform::env_var(std::string(test_server_variable(environment)).c_str()); origin && !origin->empty())
    return {*origin, *origin, *origin};
#endif
  if (environment == Environment::staging)
    return {build::kApiBaseStaging, build::kSiteBaseStaging, build::kMediaOriginStaging};
  return {build::kApiBaseProduction, build::kSiteBaseProduction, build::kMediaOriginProduction};
}

}  // namespace tv
