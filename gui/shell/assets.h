// Serving the embedded page: exact-path lookup in the asset table, Brotli
// decoding and the content-security policy sent with every document.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config.h"

namespace shell {

// The table's document under exactly this path ("/index.html"); none for any
// other spelling.
const Asset* find_asset(const AssetTable& table, std::string_view path);

// The decoded bytes, or a description of why they do not decode.
std::expected<std::string, std::string> decode_asset(const Asset& asset);

// The base policy followed by "; script-src 'self'" and the table's script
// hashes, then the document's own hash sources.
std::string document_policy(const std::string& base, const AssetTable& table, std::string_view path);

// The path of the asset-scheme address that a window's start page names:
// "index.html" -> "/index.html".
std::string start_path(std::string_view url);

struct Response {
  int status = 200;
  std::string media_type;
  std::string body;
  std::string policy;  // empty: no policy header
};

// The answer for one request of the asset scheme: the decoded document with
// its media type and policy, or 404 with an empty body.
Response serve_asset(const Config& config, std::string_view path);

}  // namespace shell
