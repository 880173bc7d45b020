/*
 * Serves the page's documents from the embedded asset table. serve_asset finds a request path by
 * exact match through find_asset, Brotli-decodes the entry with decode_asset and attaches the
 * policy that document_policy builds from the configured base and the table's hash sources. An
 * unknown path answers 404 and an entry that fails to decode answers 500, both with an empty body
 * and no policy. start_path turns a window's relative start page into the path form that this
 * lookup expects.
 */
#include "assets.h"

#include <brotli/decode.h>

#include <memory>

namespace shell {

// A linear scan that compares bytes exactly, so case, a trailing slash or a missing leading slash
// all miss.
const Asset* find_asset(const AssetTable& table, std::string_view path) {
  for (const Asset& a : table.documents)
    if (a.path == path) return &a;
  return nullptr;
}

std::expected<std::string, std::string> decode_asset(const Asset& asset) {
  // The unique_ptr frees the decoder state on every return, the error returns included.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected("out of memory");
  std::string out;
  const std::uint8_t* in = asset.brotli.data();
  std::size_t in_left = asset.brotli.size();
  // Output comes in 64 KiB pieces and each pass appends what the decoder wrote, so
  // NEEDS_MORE_OUTPUT simply goes round the loop again.
  std::uint8_t buf[64 * 1024];
  for (;;) {
    std::uint8_t* next_out = buf;
    std::size_t out_left = sizeof buf;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - out_left);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // The stream ended but input is left over, so the entry holds more than one stream's bytes.
      if (in_left != 0) return std::unexpected("bytes after the end of the Brotli stream");
      return out;
    }
    // All of the input is handed over from the start, so asking for more means the stream stopped
    // early.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::unexpected("truncated Brotli stream");
    if (r == BROTLI_DECODER_RESULT_ERROR)
      return std::unexpected(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

std::string document_policy(const std::string& base, const AssetTable& table, std::string_view path) {
  std::string policy = base;
  if (!policy.empty()) policy += "; ";
  policy += "script-src 'self'";
  for (const std::string& h : table.script_hashes) policy += " " + h;
  if (auto it = table.document_hashes.find(path); it != table.document_hashes.end())
    for (const std::string& h : it->second) policy += " " + h;
  return policy;
}

std::string start_path(std::string_view url) {
  std::string path(url);
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  return path;
}

Response serve_asset(const Config& config, std::string_view path) {
  const Asset* asset = find_asset(config.assets, path);
  if (!asset) return {404, "text/plain", "", ""};
  auto body = decode_asset(*asset);
  if (!body) return {500, "text/plain", "", ""};
  return {200, std::string(asset->media_type), std::move(*body),
          document_policy(config.content_policy, config.assets, path)};
}

}  // namespace shell
