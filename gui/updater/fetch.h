// The self-update's downloads: one GET whose body is held in memory or
// written to a file, bounded in size and time, over libcurl trusting the system's certificate store
// (the API client trusts its built-in roots only; the feed's host is not
// among the hosts those were chosen for).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tv::updater {

struct FetchLimits {
  std::uint64_t max_bytes = 0;
  // The whole exchange, from connecting to the body's last byte.
  std::chrono::milliseconds timeout{30'000};
};

struct FetchTrust {
  // None: the system's store. Tests point it at their own root.
  std::optional<std::filesystem::path> roots_file;
};

// The body of a 200 reply. `noun` names what is fetched in the error texts:
//   "can't reach {noun} {url}: {transport failure}"            (kind Network)
//   "{noun} {url} answered {status} {reason}"
//   "{noun} {url} is larger than {max_bytes} bytes"
// A body is read up to the length the server announced and no further;
// one that ends before it is a transport failure. Redirects are followed (at
// most 5), never from https to http.
Result<std::string> fetch(const std::string& url, std::string_view noun, const FetchLimits& limits,
                          const FetchTrust& trust = {});

// The same, the body written to `out` as it arrives instead of held in
// memory; the number of bytes written. A failed write is
//   "can't write {noun} {url}: {cause}"
// What `out` holds after a failure is to be thrown away.
Result<std::uint64_t> fetch_to_file(const std::string& url, std::string_view noun, const FetchLimits& limits,
                                    std::FILE* out, const FetchTrust& trust = {});

}  // namespace tv::updater
