/*
 * Builds the launcher's API requests on call_api, and the content download on the client's shared
 * HTTP client. Channel names go through path_segment, so user text stays inside one path segment.
 * The download checks the status itself and maps 403 to the DownloadExpired kind.
 */
#include "api/requests.h"

#include <curl/curl.h>

#include "util/handle.h"

namespace tv {

namespace {

// Escapes a name as one path segment, so that no name can reach another
// endpoint ("/", "?", "#" and dot segments included).
std::string path_segment(const std::string& name) {
  // curl_easy_escape percent-encodes everything except letters, digits and - . _ ~, so "/", "?",
  // "#" and space stay inside the segment. A null result gives an empty segment.
  CHandle<char, curl_free> escaped(curl_easy_escape(nullptr, name.data(), static_cast<int>(name.size())));
  std::string out = escaped ? escaped.get() : "";
  // Dots pass through escaping, so "." or ".." would still be a dot segment. Each dot becomes %2E;
  // for example, ".." is sent as "%2E%2E".
  if (out == "." || out == "..") {
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

}  // namespace

Result<Status> fetch_status(const ApiClient& client) {
  return call_api(client, HttpMethod::Get, "/launcher/status", std::nullopt, read_status);
}

Result<std::vector<NewsPost>> fetch_news(const ApiClient& client) {
  TV_ASSIGN(json::Value reply, call_api(client, HttpMethod::Get, "/content/posts?kind=news&limit=5"));
  const json::Value* posts = reply.find("posts");
  // A missing posts member or an unreadable list gives an empty list. Transport and status
  // failures from call_api still return early through TV_ASSIGN.
  if (!posts) return std::vector<NewsPost>{};
  auto list = json::read_list<NewsPost>(*posts, read_news_post);
  if (!list) return std::vector<NewsPost>{};
  return std::move(*list);
}

Result<Channel> fetch_channel(const ApiClient& client, const std::string& channel) {
  return call_api(client, HttpMethod::Get, "/launcher/channels/" + path_segment(channel), std::nullopt,
                  read_channel);
}

Result<HttpResponse> open_download(const ApiClient& client, const std::string& url,
                                   const std::string& download_token) {
  HttpRequest request;
  request.url = url;
  request.headers.push_back("Authorization: Bearer " + download_token);
  // However long the object takes, while bytes keep coming.
  request.timeout = std::chrono::milliseconds(0);
  request.stall_timeout = client.http->stall_timeout();
  TV_ASSIGN(HttpResponse response, client.http->send(request));
  std::uint16_t status = response.status();
  // Only 200 is accepted, so even 206 Partial Content is an error here.
  if (status == 200) return response;
  if (status == 403) return fail("the download token expired", ErrorKind::DownloadExpired);
  return failf("download {} failed: HTTP {} {}", url, status, http_reason_phrase(status));
}

}  // namespace tv
