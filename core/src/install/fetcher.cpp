#include "install/fetcher.h"

#include <type_traits>

#include "api/requests.h"
#include "install/engine/file_io.h"
#include "util/sha256.h"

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

namespace {

// The attempts of one fetch; `read` takes one attempt's response to the
// object, and its errors follow the same rules as the request's.
template <typename Read>
auto fetch_with_retries(ObjectFetcher& fetcher, const std::string& key, Read read)
    -> std::invoke_result_t<Read&, HttpResponse&> {
  constexpr int kAttempts = 4;
  const std::string url = fetcher.content_base + "/" + key;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string token = fetcher.dl_token();
    auto got = [&]() -> std::invoke_result_t<Read&, HttpResponse&> {
      TV_ASSIGN(HttpResponse response, open_download(fetcher.api, url, token));
      return read(response);
    }();
    if (got) return got;

    if (got.error().is(ErrorKind::DownloadExpired)) {
      // A renewal uses up an attempt but needs no wait: the next request
      // carries the fresh token.
      auto channel = fetch_channel(fetcher.api, fetcher.channel);
      if (!channel) return fail(std::move(channel).error());
      fetcher.set_dl_token(std::move(channel->dlToken));
      continue;
    }
    // Our own file failed (a full or missing disk): another request would
    // not help.
    if (got.error().is(ErrorKind::Io)) return got;
    if (attempt == kAttempts - 1) return got;
    fetcher.clock.sleep(std::chrono::milliseconds(500) * (1 << attempt));
  }
  return failf("could not download {}", key);
}

}  // namespace

Result<std::string> fetch_object(ObjectFetcher& fetcher, const std::string& key) {
  return fetch_with_retries(fetcher, key, [](HttpResponse& response) { return response.read_all(); });
}

Result<FetchedObject> fetch_object_to_file(ObjectFetcher& fetcher, const std::string& key,
                                           const std::filesystem::path& file) {
  return fetch_with_retries(fetcher, key, [&](HttpResponse& response) -> Result<FetchedObject> {
    // Each attempt starts the file afresh.
    TV_ASSIGN(auto out, engine::OutputFile::create(file));
    Sha256 digest;
    FetchedObject got;
    for (;;) {
      TV_ASSIGN(auto block, response.read_some());
      if (block.empty()) break;
      digest.update(block);
      TV_TRY(out.write(block));
      got.size += block.size();
    }
    TV_TRY(out.close());
    got.sha256 = digest.finish_hex();
    return got;
  });
}

FetchFn make_fetch_function(std::shared_ptr<ObjectFetcher> fetcher) {
  return [fetcher = std::move(fetcher)](const std::string& key) { return fetch_object(*fetcher, key); };
}

FetchToFileFn make_fetch_to_file_function(std::shared_ptr<ObjectFetcher> fetcher) {
  return [fetcher = std::move(fetcher)](const std::string& key, const std::filesystem::path& file) {
    return fetch_object_to_file(*fetcher, key, file);
  };
}

}  // namespace tv
