// An in-process HTTP server on an ephemeral loopback port, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <httplib.h>

#include "api/api_client.h"

namespace tv::testing {

class TestServer {
 public:
  httplib::Server server;

  void start() {
    server.set_tcp_nodelay(true);  // no 40 ms stalls between head and body
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }

  ~TestServer() {
    release();
    if (thread_.joinable()) {
      server.stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // Holds a handler until the test ends, for a server that never answers.
  void hang() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return released_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A client of its own (not the process-wide one) aimed at `base`, with short
// time-outs so that no test waits long.
inline ApiClient test_client(const std::string& base, std::optional<std::string> token = std::nullopt,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000)) {
  auto http = HttpClient::create({.api_timeout = timeout, .stall_timeout = timeout});
  return ApiClient{base, std::move(token), std::move(http), Environment::production};
}

}  // namespace tv::testing
