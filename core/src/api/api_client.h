// The client record that every request to the API server goes through, and
// the rules by which a reply becomes a result or an error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_client.h"
#include "config/settings.h"
#include "util/error.h"
#include "util/json.h"

namespace tv {

struct ApiClient {
  // The environment's API base: an origin without a trailing slash.
  std::string base_url;
  // The account token; none while signed out.
  std::optional<std::string> token;
  // Shared by every copy: one configuration, one connection pool.
  std::shared_ptr<HttpClient> http;
  Environment environment = Environment::production;
};

// The built-in API base of an environment.
std::string api_base(Environment environment);

// A client for the environment's built-in base over `http`.
ApiClient create_api_client(Environment environment, std::optional<std::string> token,
                            std::shared_ptr<HttpClient> http);

// Sends `method` to base + "/v1" + `path` and returns the reply as a raw JSON
// value (null when the body is empty or not JSON). Errors:
//  - kind Network, message "can't reach Thornvale's servers: {}", when the
//    request did not complete or its reply body ran past 16 MiB ("the reply
//    was too large");
//  - kind Api with an ApiFailure (status, code, message, body), message =
//    the server's message, for a status outside 200 to 299.
Result<json::Value> call_api(const ApiClient& client, HttpMethod method, std::string_view path,
                             const std::optional<json::Value>& body = std::nullopt);

// The Network error for a 2xx reply that did not decode: "unexpected reply: {}".
Error unexpected_reply(const Error& reader_error);

// Like the raw form, then decodes a 2xx reply with `decode`
// (Result<T>(const json::Value&)); a mismatch is a Network error.
template <typename Decode>
auto call_api(const ApiClient& client, HttpMethod method, std::string_view path,
              const std::optional<json::Value>& body, Decode decode)
    -> decltype(decode(std::declval<const json::Value&>())) {
  auto reply = call_api(client, method, path, body);
  if (!reply) return std::unexpected(std::move(reply).error());
  auto record = decode(*reply);
  if (!record) return std::unexpected(unexpected_reply(record.error()));
  return record;
}

// The Network error with the given transport text.
Error network_error(std::string text);

// The display text of an API error: for Network "can't reach Thornvale's
// servers: {}", for Api the server's message alone. An API error already is a
// general error with this text as its message; this is that message.
std::string format_api_error(const Error& error);

// The debug form: `Network("...")` or
// `Api { status: 404, code: "not_found", message: "...", body: {...} }`.
std::string debug_api_error(const Error& error);

}  // namespace tv
