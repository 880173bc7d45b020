#include "install/fetcher.h"

#include "api/requests.h"

namespace tv {

ObjectFetcher::ObjectFetcher(ApiClient api, std::string channel, std::string content_base, std::string dl_token)
    : api(std::move(api)), channel(std::move(channel)), content_base(std::move(content_base)),
      dl_token_(std::move(dl_token)) {}

std::string ObjectFetcher::dl_token() const {
  std::lock_guard lock(token_mutex_);
  return dl_token_;
}

void ObjectFetcher::set_dl_token(std::string token) {
  std::lock_guard lock(token_mutex_);
  dl_token_ = std::move(token);
}

std::shared_ptr<ObjectFetcher> create_object_fetcher(ApiClient api, std::string channel,
                                                     std::string_view manifest_url, std::string dl_token) {
  std::string_view base = manifest_url.substr(0, manifest_url.find("/manifests/"));
  return std::make_shared<ObjectFetcher>(std::move(api), std::move(channel), std::string(base),
                                         std::move(dl_token));
}

Result<std::string> fetch_object(ObjectFetcher& fetcher, const std::string& key) {
  constexpr int kAttempts = 4;
  const std::string url = fetcher.content_base + "/" + key;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string token = fetcher.dl_token();
    Result<std::string> body = fail("");
    if (auto response = open_download(fetcher.api, url, token))
      body = response->read_all();
    else
      body = fail(std::move(response).error());
    if (body) return std::move(*body);

    if (body.error().is(ErrorKind::DownloadExpired)) {
      // A renewal uses up an attempt but needs no wait: the next request
      // carries the fresh token.
      auto channel = fetch_channel(fetcher.api, fetcher.channel);
      if (!channel) return fail(std::move(channel).error());
      fetcher.set_dl_token(std::move(channel->dlToken));
      continue;
    }
    if (attempt == kAttempts - 1) return fail(std::move(body).error());
    fetcher.clock.sleep(std::chrono::milliseconds(500) * (1 << attempt));
  }
  return failf("could not download {}", key);
}

FetchFn make_fetch_function(std::shared_ptr<ObjectFetcher> fetcher) {
  return [fetcher = std::move(fetcher)](const std::string& key) { return fetch_object(*fetcher, key); };
}

}  // namespace tv
