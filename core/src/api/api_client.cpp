/*
 * Sends requests to the API and turns each reply into either a JSON value or an Error. `call_api`
 * builds the URL from the base, "/v1" and the path, adds the bearer token and any JSON body, then
 * reads at most 16 MiB of reply. That reply is parsed with repeated members collapsed. A 2xx
 * status returns the value, which is null if the body was empty or not JSON. Any other status
 * becomes an ApiFailure whose code and message come from the reply's "error" object or fall back
 * to fixed text. Network errors carry a prefix that `debug_api_error` strips again.
 */
#include "api/api_client.h"

#include "config/origins.h"

namespace tv {

namespace {

// The prefix is both added by `network_error` and removed by `debug_api_error`, so both depend on
// this one constant.
constexpr std::string_view kNetworkPrefix = "can't reach Thornvale's servers: ";
constexpr const char* kFallbackCode = "error";
constexpr const char* kFallbackMessage = "Something went wrong on Thornvale's servers.";
// No record of the API comes near this; a reply that runs on past it is cut
// off instead of being read into memory whole.
constexpr std::uint64_t kMaxReplyBytes = 16 << 20;

// The text member `key` of the reply's "error" object, if there is one.
std::optional<std::string> error_member(const json::Value& reply, std::string_view key) {
  const json::Value* error = reply.find("error");
  if (!error || !error->is_object()) return std::nullopt;
  const json::Value* member = error->find(key);
  if (!member || !member->is_string()) return std::nullopt;
  return member->as_string();
}

}  // namespace

std::string api_base(Environment environment) { return server_origins(environment).api; }

ApiClient create_api_client(Environment environment, std::optional<std::string> token,
                            std::shared_ptr<HttpClient> http) {
  return ApiClient{api_base(environment), std::move(token), std::move(http), environment};
}

Error network_error(std::string text) {
  return Error(std::string(kNetworkPrefix) + text, ErrorKind::Network);
}

Error unexpected_reply(const Error& reader_error) {
  return network_error("unexpected reply: " + reader_error.message());
}

Result<json::Value> call_api(const ApiClient& client, HttpMethod method, std::string_view path,
                             const std::optional<json::Value>& body) {
  HttpRequest request;
  request.method = method;
  // For example, the path "/status" gives the URL base + "/v1/status".
  request.url = client.base_url + "/v1" + std::string(path);
  request.timeout = client.http->api_timeout();
  if (client.token) request.headers.push_back("Authorization: Bearer " + *client.token);
  if (body) {
    request.body = json::write_compact(*body);
    request.headers.push_back("Content-Type: application/json");
  }

  auto response = client.http->send(request);
  // Reached when no response arrived at all, so there is no status to judge.
  if (!response) return std::unexpected(network_error(response.error().message()));

  // An unreadable, empty or non-JSON body is null, whatever the status.
  json::Value reply;
  auto text = response->read_all(kMaxReplyBytes);
  // Transport failures are kind Network; the only other failure is the cap.
  if (!text && !text.error().is(ErrorKind::Network)) return std::unexpected(network_error("the reply was too large"));
  if (text && !text->empty()) {
    // A parse failure leaves the reply null. Collapsing repeated keys here means callers see one
    // member per key.
    if (auto parsed = json::parse(*text)) reply = json::collapse_repeated_keys(std::move(*parsed));
  }

  std::uint16_t status = response->status();
  if (status >= 200 && status <= 299) return reply;

  ApiFailure failure;
  failure.status = status;
  failure.code = error_member(reply, "code").value_or(kFallbackCode);
  failure.message = error_member(reply, "message").value_or(kFallbackMessage);
  // The body is kept only when non-null, so `debug_api_error` prints "null" for empty or unparsed
  // replies.
  if (!reply.is_null()) failure.body = std::make_shared<const json::Value>(std::move(reply));
  return std::unexpected(Error::api(std::move(failure)));
}

// For network errors this keeps the prefix.
std::string format_api_error(const Error& error) { return error.message(); }

std::string debug_api_error(const Error& error) {
  if (const ApiFailure* f = error.api_failure()) {
    return fmt::format("Api {{ status: {}, code: {}, message: {}, body: {} }}", f->status,
                       json::write_compact(f->code), json::write_compact(f->message),
                       f->body ? json::write_compact(*f->body) : "null");
  }
  std::string_view text = error.message();
  // For example, "can't reach Thornvale's servers: timed out" becomes Network("timed out"), with
  // the text written as a JSON string.
  if (text.starts_with(kNetworkPrefix)) text.remove_prefix(kNetworkPrefix.size());
  return fmt::format("Network({})", json::write_compact(json::Value(text)));
}

}  // namespace tv
