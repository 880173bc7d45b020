// A browser's side of the loopback sign-in, for tests: requests sent to the
// listener by hand, and the values read back from the opened sign-in address.
#pragma once

#include <string>
#include <string_view>

#include <asio.hpp>
#include <fmt/core.h>

#include "auth/signin.h"

namespace tv::testing {

// One request to the loopback listener; returns every byte the listener
// answered before it closed the connection.
inline std::string browse(int port, std::string_view request) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
  asio::write(s, asio::buffer(request.data(), request.size()));
  std::string got;
  asio::error_code ec;
  char buf[4096];
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  return got;
}

inline std::string get_request(std::string_view target) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", target);
}

// What a sign-in address carries.
struct OpenedPage {
  std::string url;
  int port = 0;
  std::string state;
  std::string challenge;
};

inline OpenedPage parse_opened_page(const std::string& url) {
  OpenedPage o;
  o.url = url;
  std::string query = url.substr(url.find('?') + 1);
  std::string redirect = *find_query_param(query, "redirect_uri");
  o.port = std::stoi(redirect.substr(std::string("http://127.0.0.1:").size()));
  o.state = *find_query_param(query, "state");
  o.challenge = *find_query_param(query, "challenge");
  return o;
}

}  // namespace tv::testing
