// Downloads content-server objects (chunks and patches) with the download
// token that came with the channel record. A refused token is renewed through
// the channel request; other failures are retried after a growing wait.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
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
  // The install's control: a cancel or a pause reaches a download while it
  // waits between attempts. None: nothing to watch.
  std::shared_ptr<const InstallControl> control;

  std::string dl_token() const;
  void set_dl_token(std::string token);

  // When no attempt of any download has reached the server for this long
  // (connections refused or timing out, replies that went silent), every
  // download of the install gives up with "can't reach the content server
  // {origin}".
  static constexpr std::chrono::seconds kUnreachableFor{20};
  // Records that an attempt found the server unreachable at `now`; true once
  // it has been so for kUnreachableFor with no answer in between.
  bool note_unreachable(std::chrono::steady_clock::time_point now);
  // Records that the server answered, with whatever status.
  void note_answer();
  bool given_up() const;

 private:
  mutable std::mutex token_mutex_;  // held only to copy or replace the text
  std::string dl_token_;
  mutable std::mutex reach_mutex_;
  std::optional<std::chrono::steady_clock::time_point> unreachable_since_;
  bool given_up_ = false;
};

// `content_base` is `manifest_url` up to its first "/manifests/", or all of
// it when it has none. No I/O.
std::shared_ptr<ObjectFetcher> create_object_fetcher(ApiClient api, std::string channel,
                                                     std::string_view manifest_url, std::string dl_token);

// The whole object `key`, of at most `max_bytes`. At most 4 attempts, shared
// between token renewals (on HTTP 403, without a wait) and retries of other
// failures (after 500, 1,000 and 2,000 ms). A failed renewal ends it at once
// with the channel request's error; 4 refusals end it with "could not
// download {key}". A download has no limit on its length in time, only on
// silence: an attempt ends once the server has sent nothing for the HTTP
// client's stall time-out. A server that no attempt reaches, or that goes
// silent, ends it with "can't reach the content server {origin}", at once
// when the fetcher has given up on it. A length announced past `max_bytes`
// is refused before the body is read, and a body that runs past it is cut
// there: "download {url} failed: ..." with the reason. A cancel during a
// wait ends it with Cancelled; a pause holds the next attempt.
Result<std::string> fetch_object(ObjectFetcher& fetcher, const std::string& key,
                                 std::uint64_t max_bytes);

// The object `key` written to a new file at `file` as it arrives, and its
// length and digest: the same attempts, waits, renewals, bounds and errors
// as fetch_object, each attempt starting the file afresh, never more than
// `max_bytes` written. A failure to write the file ends it at once. On an
// error the file may be left partly written.
Result<FetchedObject> fetch_object_to_file(ObjectFetcher& fetcher, const std::string& key, std::uint64_t max_bytes,
                                           const std::filesystem::path& file);

// "can't reach the content server {origin}" over `cause` when there is one:
// a download from `url` that did not reach its server (refused, TLS, DNS,
// silence). The origin is `url` up to its path: the scheme, host and port.
// The kind is the cause's, Network for a transport failure, and Network when
// there is no cause.
Error content_server_unreachable(std::string_view url, std::optional<Error> cause);

// The engine's fetch functions over one shared fetcher.
FetchFn make_fetch_function(std::shared_ptr<ObjectFetcher> fetcher);
FetchToFileFn make_fetch_to_file_function(std::shared_ptr<ObjectFetcher> fetcher);

}  // namespace tv
