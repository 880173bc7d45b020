/*
 * Checks that origins come from the build settings when both test variables are unset, and that
 * setting the staging variable redirects staging alone.
 */
#include "config/origins.h"

#include <gtest/gtest.h>

#include "config/build_config.h"
#include "testing/test_support.h"

namespace tv {
namespace {

TEST(ServerOrigins, AreTheBuildSettingsUnlessATestNamesItsServer) {
  // Both variables are unset for the test's span, so a value from outside cannot redirect either
  // environment.
  testing::ScopedEnv production(std::string(test_server_variable(Environment::production)), std::nullopt);
  testing::ScopedEnv staging(std::string(test_server_variable(Environment::staging)), std::nullopt);
  ServerOrigins p = server_origins(Environment::production);
  EXPECT_EQ(p.api, build::kApiBaseProduction);
  EXPECT_EQ(p.site, build::kSiteBaseProduction);
  EXPECT_EQ(p.media, build::kMediaOriginProduction);
  EXPECT_EQ(server_origins(Environment::staging).media, build::kMediaOriginStaging);

  // This test program is built with the hooks of the test builds.
  testing::ScopedEnv aimed(std::string(test_server_variable(Environment::staging)), "http://127.0.0.1:40001");
  ServerOrigins s = server_origins(Environment::staging);
  EXPECT_EQ(s.api, "http://127.0.0.1:40001");
  EXPECT_EQ(s.site, "http://127.0.0.1:40001");
  EXPECT_EQ(s.media, "http://127.0.0.1:40001");
  // Production keeps its build origin while only the staging variable is set.
  EXPECT_EQ(server_origins(Environment::production).api, build::kApiBaseProduction);
}

}  // namespace
}  // namespace tv
