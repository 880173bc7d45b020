// Downloads content-server objects (chunks and patches) with the download
// token that came with the channel record. A refused token is renewed through
// the channel request; other failures are retried after a growing wait.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "install/engine/engine.h"
#include "util/clock.h"
#include "util/error.h"

namespace tv {

// Shared by the fetch function and every download in flight; safe to use
// from many threads at once.
class ObjectFetcher {
 public:
  ObjectFetcher(ApiClient api, std::string channel, std::string content_base, std::string dl_token);

  ApiClient api;             // for the channel request on renewal and for its HTTP client
  std::string channel;       // the channel whose record carries fresh tokens
  std::string content_base;  // object addresses are this, "/" and the key
  // Waits between attempts; tests replace it so retries take no time.
  Clock clock = Clock::system();

  std::string dl_token() const;
  void set_dl_token(std::string token);

 private:
  mutable std::mutex token_mutex_;  // held only to copy or replace the text
  std::string dl_token_;
};

// `content_base` is `manifest_url` up to its first "/manifests/", or all of
// it when it has none. No I/O.
std::shared_ptr<ObjectFetcher> create_object_fetcher(ApiClient api, std::string channel,
                                                     std::string_view manifest_url, std::string dl_token);

// The whole object `key`. At most 4 attempts, shared between token renewals
// (on HTTP 403, without a wait) and retries of other failures (after 500,
// 1,000 and 2,000 ms). A failed renewal ends it at once with the channel
// request's error; 4 refusals end it with "could not download {key}".
Result<std::string> fetch_object(ObjectFetcher& fetcher, const std::string& key);

// The object `key` written to a new file at `file` as it arrives, and its
// length and digest: the same attempts, waits, renewals and errors as
// fetch_object, each attempt starting the file afresh. A failure to write
// the file ends it at once. On an error the file may be left partly written.
Result<FetchedObject> fetch_object_to_file(ObjectFetcher& fetcher, const std::string& key,
                                           const std::filesystem::path& file);

// The engine's fetch functions over one shared fetcher.
FetchFn make_fetch_function(std::shared_ptr<ObjectFetcher> fetcher);
FetchToFileFn make_fetch_to_file_function(std::shared_ptr<ObjectFetcher> fetcher);

}  // namespace tv
