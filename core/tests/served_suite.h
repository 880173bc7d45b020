// A test suite whose tests share one reference server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support.h"

namespace tv::e2e {

// The server starts once for the suite, over a store of the builds that
// `Suite::builds()` makes, its channel "release" at the first of them. Each
// test has a folder of its own, `tmp_`.
template <typename Suite>
class ServedSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    root_ = std::make_unique<testing::TempDir>();
    const std::vector<ServedBuild> builds = Suite::builds();
    server_ = serve_builds(root_->path(), builds, builds.front().id);
  }
  static void TearDownTestSuite() {
    server_.reset();
    root_.reset();
  }

 protected:
  static inline std::unique_ptr<testing::TempDir> root_;
  static inline std::unique_ptr<Devserver> server_;
  testing::TempDir tmp_;
};

}  // namespace tv::e2e
