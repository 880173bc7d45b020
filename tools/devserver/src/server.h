// The reference server of one environment: API under "/v1", the website's
// sign-in page, the content objects under "/content/" and the self-update
// feed, all on one loopback origin, plus "/_control/" for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config.h"
#include "util/error.h"

namespace tv::devserver {

class EnvironmentServer {
 public:
  explicit EnvironmentServer(EnvironmentConfig config);
  ~EnvironmentServer();
  EnvironmentServer(const EnvironmentServer&) = delete;
  EnvironmentServer& operator=(const EnvironmentServer&) = delete;

  // Signs the update artefact and binds 127.0.0.1 on the configured port
  // (or `port` when given; 0 picks a free one). Returns the bound port.
  Result<std::uint16_t> start(std::optional<std::uint16_t> port);
  // Serves until stop(); call on a thread of its own.
  void run();
  void stop();

  const std::string& name() const;
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tv::devserver
