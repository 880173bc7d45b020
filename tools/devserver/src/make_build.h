// make-build: turns a folder into a signed build in a content store.
//
// Store layout (all keys relative to the store folder, which the server
// serves under "/content/"):
//   chunks/{first two hex}/{sha256}.zst   every chunk once, zstd
//   patches/{from}/{build}/{sha256}.zst   patches, named by their own digest
//   manifests/{build}.json                the signed envelope
//   builds/{build}.json                   what make-build printed, for scripts
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "install/manifest.h"
#include "util/error.h"
#include "util/json.h"

namespace tv::devserver {

struct BuildOptions {
  std::filesystem::path src;
  std::filesystem::path store;
  std::string build;
  std::vector<std::string> from;  // earlier builds in the same store to patch against
  std::filesystem::path key;      // Ed25519 private key (PEM)
  std::string kid = "manifest-dev";
  std::string commit = "0000000";
  std::string flavour = "dev";
  std::optional<std::int64_t> created;  // default: now, in seconds since 1970
  unsigned jobs = 0;                    // 0: one per core
  int chunk_level = 3;
  int patch_level = 3;
};

struct BuildResult {
  std::string build;
  std::string manifest_key;  // "manifests/{build}.json"
  std::string manifest_sha256;
  std::uint64_t total_bytes = 0;
  std::size_t files = 0;
  std::size_t chunks = 0;      // chunk references in the manifest
  std::size_t new_chunks = 0;  // chunk objects written by this run
  std::uint64_t new_chunk_bytes = 0;  // their compressed size
  std::size_t patches = 0;
  double seconds = 0;
};

json::Value to_json(const BuildResult& r);

Result<BuildResult> make_build(const BuildOptions& options);

// The manifest inside a stored envelope, read without checking its
// signature (the server trusts its own store).
Result<Manifest> load_stored_manifest(const std::filesystem::path& store, const std::string& build);

std::string chunk_key(const std::string& hash);

}  // namespace tv::devserver
