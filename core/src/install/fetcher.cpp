#include "install/fetcher.h"

#include <algorithm>
#include <optional>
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

bool ObjectFetcher::note_unreachable(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(reach_mutex_);
  if (!unreachable_since_) unreachable_since_ = now;
  if (now - *unreachable_since_ >= kUnreachableFor) given_up_ = true;
  return given_up_;
}

void ObjectFetcher::note_answer() {
  std::lock_guard lock(reach_mutex_);
  unreachable_since_.reset();
}

bool ObjectFetcher::given_up() const {
  std::lock_guard lock(reach_mutex_);
  return given_up_;
}

namespace {

// "scheme://host:port" of an address: the server the player is told of.
std::string_view origin_of(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::size_t path = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return url.substr(0, path);
}

// Waits `delay` on the fetcher's clock in short steps, so that a cancel ends
// the wait at once; a pause then holds the next attempt until it is lifted.
Result<void> wait_before_retry(ObjectFetcher& fetcher, std::chrono::milliseconds delay) {
  if (!fetcher.control) {
    fetcher.clock.sleep(delay);
    return {};
  }
  constexpr std::chrono::milliseconds kStep{50};
  for (auto left = delay; left.count() > 0; left -= kStep) {
    if (fetcher.control->cancelled.load(std::memory_order_acquire)) return fail(Cancelled{});
    fetcher.clock.sleep(std::min(left, kStep));
  }
  return check_control(*fetcher.control, fetcher.clock);
}

// A body past its bound: the error names the object by its address.
Error too_large(const std::string& url, std::uint64_t max_bytes, std::optional<std::uint64_t> announced) {
  if (announced)
    return Error(fmt::format("download {} failed: the server announced {} bytes, more than the {} expected", url,
                             *announced, max_bytes));
  return Error(fmt::format("download {} failed: the body ran past the {} bytes expected", url, max_bytes));
}

// The attempts of one fetch; `read` takes one attempt's response to the
// object, and its errors follow the same rules as the request's. A length
// announced past `max_bytes` is refused before the body is read.
template <typename Read>
auto fetch_with_retries(ObjectFetcher& fetcher, const std::string& key, std::uint64_t max_bytes, Read read)
    -> std::invoke_result_t<Read&, HttpResponse&, const std::string&> {
  using Got = std::invoke_result_t<Read&, HttpResponse&, const std::string&>;
  constexpr int kAttempts = 4;
  const std::string url = fetcher.content_base + "/" + key;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (fetcher.given_up()) return fail(content_server_unreachable(fetcher.content_base, std::nullopt));
    const std::string token = fetcher.dl_token();
    bool answered = false;
    auto got = [&]() -> Got {
      auto response = open_download(fetcher.api, url, token);
      // A transport error before any reply: the server was not reached.
      answered = response || !response.error().is(ErrorKind::Network);
      if (!response) return fail(std::move(response).error());
      if (auto n = response->content_length(); n && *n > max_bytes) return fail(too_large(url, max_bytes, n));
      auto read_body = read(*response, url);
      // A server that went silent part way is no more reached than one
      // that never answered.
      if (!read_body && response->stalled()) answered = false;
      return read_body;
    }();
    if (answered) fetcher.note_answer();
    if (got) return got;
    if (!answered && fetcher.note_unreachable(fetcher.clock.now()))
      return fail(content_server_unreachable(fetcher.content_base, std::move(got).error()));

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
    if (attempt == kAttempts - 1) {
      if (!answered) return fail(content_server_unreachable(fetcher.content_base, std::move(got).error()));
      // A body cut short: the HTTP client's text does not say which object.
      if (got.error().is(ErrorKind::Network)) return fail(std::move(got).error().context("download {} failed", url));
      return got;
    }
    TV_TRY(wait_before_retry(fetcher, std::chrono::milliseconds(500) * (1 << attempt)));
  }
  return failf("could not download {}", key);
}

}  // namespace

Error content_server_unreachable(std::string_view url, std::optional<Error> cause) {
  std::string text = fmt::format("can't reach the content server {}", origin_of(url));
  if (!cause) return Error(std::move(text), ErrorKind::Network);
  return std::move(*cause).context(std::move(text));
}

Result<std::string> fetch_object(ObjectFetcher& fetcher, const std::string& key, std::uint64_t max_bytes) {
  return fetch_with_retries(fetcher, key, max_bytes,
                            [&](HttpResponse& response, const std::string& url) -> Result<std::string> {
                              auto body = response.read_all(max_bytes);
                              // Only the bound fails a read with an error of another kind.
                              if (!body && !body.error().is(ErrorKind::Network))
                                return fail(too_large(url, max_bytes, std::nullopt));
                              return body;
                            });
}

Result<FetchedObject> fetch_object_to_file(ObjectFetcher& fetcher, const std::string& key, std::uint64_t max_bytes,
                                           const std::filesystem::path& file) {
  return fetch_with_retries(fetcher, key, max_bytes,
                            [&](HttpResponse& response, const std::string& url) -> Result<FetchedObject> {
    // Each attempt starts the file afresh.
    TV_ASSIGN(auto out, engine::OutputFile::create(file));
    Sha256 digest;
    FetchedObject got;
    for (;;) {
      TV_ASSIGN(auto block, response.read_some());
      if (block.empty()) break;
      if (block.size() > max_bytes - got.size) return fail(too_large(url, max_bytes, std::nullopt));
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
  return [fetcher = std::move(fetcher)](const std::string& key, std::uint64_t max_bytes) {
    return fetch_object(*fetcher, key, max_bytes);
  };
}

FetchToFileFn make_fetch_to_file_function(std::shared_ptr<ObjectFetcher> fetcher) {
  return [fetcher = std::move(fetcher)](const std::string& key, std::uint64_t max_bytes,
                                        const std::filesystem::path& file) {
    return fetch_object_to_file(*fetcher, key, max_bytes, file);
  };
}

}  // namespace tv
