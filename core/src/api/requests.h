// The launcher's requests to the API server that need only a client, and the
// authorised download of a content-server object.
#pragma once

#include <string>
#include <vector>

#include "api/api_client.h"
#include "api/http_client.h"
#include "api/records.h"
#include "util/error.h"

namespace tv {

// GET /launcher/status with the client's token.
Result<Status> fetch_status(const ApiClient& client);

// GET /content/posts?kind=news&limit=5. A reply without a usable "posts" list
// is the empty list; only transport and status failures are errors.
Result<std::vector<NewsPost>> fetch_news(const ApiClient& client);

// GET /launcher/channels/{channel} with the client's token. The channel name
// is sent as one escaped path segment.
Result<Channel> fetch_channel(const ApiClient& client, const std::string& channel);

// GET of an absolute content-server URL with the download token as bearer,
// through the client's shared HTTP client: no limit on the whole download,
// which ends only when the server sends nothing for the stall time-out.
// Only status 200 yields the open response; read its body with read_some()
// (block by block) or read_all(). 403 is kind DownloadExpired ("the download
// token expired"); any other status is "download {url} failed: HTTP {status}
// {reason}".
Result<HttpResponse> open_download(const ApiClient& client, const std::string& url,
                                   const std::string& download_token);

}  // namespace tv
