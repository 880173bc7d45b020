// The records the API server answers with, read from and written as JSON
// with the server's key names, in field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace tv {

struct StatusAccount {
  std::string id;
  std::string email;
  std::optional<std::string> displayName;
  bool verified = false;
};

// The account status; other members of the reply are skipped.
struct Status {
  StatusAccount account;               // required; null does not decode
  std::vector<std::string> channels;   // channel names
};

// A channel's current build.
struct Channel {
  std::string channel;
  std::string build;
  std::string manifest;        // absolute URL of the signed manifest
  std::string manifestSha256;  // lowercase hex SHA-256 of the manifest bytes
  std::uint64_t totalBytes = 0;
  std::optional<std::string> notes;
  std::optional<std::string> minLauncher;  // carried, not acted on
  std::string dlToken;                     // download token for the content server; no control characters
  std::int64_t dlTokenExpires = 0;         // carried; refusal triggers renewal instead
};

struct NewsPost {
  std::string id;
  std::string slug;
  std::string title;
  std::optional<std::string> summary;
  std::int64_t publish_at = 0;  // milliseconds since 1970-01-01 UTC
};

Result<StatusAccount> read_status_account(const json::Value& v);
Result<Status> read_status(const json::Value& v);
Result<Channel> read_channel(const json::Value& v);
Result<NewsPost> read_news_post(const json::Value& v);

// Absent optional members are written as null.
json::Value to_json(const StatusAccount& account);
json::Value to_json(const Status& status);
json::Value to_json(const Channel& channel);
json::Value to_json(const NewsPost& post);

}  // namespace tv
