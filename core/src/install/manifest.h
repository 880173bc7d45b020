// Signed build manifests: the envelope as the content server hands it out,
// the manifest it carries, their JSON form, and the verification that turns
// downloaded envelope bytes into a trusted Manifest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/ed25519.h"
#include "util/error.h"
#include "util/json.h"

namespace tv {

inline constexpr std::string_view kEnvelopeFormat = "thornvale-signed-manifest";
inline constexpr std::string_view kManifestFormat = "thornvale-manifest";
inline constexpr std::uint32_t kManifestVersion = 1;

// The signed document as it arrives. `payload` and `sig` are base64url text.
struct Envelope {
  std::string format;
  std::string kid;
  std::string payload;
  std::string sig;
  bool operator==(const Envelope&) const = default;
};

// One chunk of a file: the SHA-256 (lowercase hex) of its uncompressed bytes
// and their length. In JSON a two-element array [hash, size].
struct ManifestChunk {
  std::string hash;
  std::uint64_t size = 0;
  bool operator==(const ManifestChunk&) const = default;
};

struct Patch {
  std::string from;  // the build whose copy of the file this patch applies to
  std::string key;   // object key on the content server
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const Patch&) const = default;
};

struct ManifestFile {
  std::string path;  // relative to the game directory, "/" between pieces
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<ManifestChunk> chunks;
  std::vector<Patch> patches;
  bool operator==(const ManifestFile&) const = default;
};

struct Manifest {
  std::string format;
  std::uint32_t v = 0;
  std::string build;
  std::string commit;
  std::string flavour;
  std::int64_t created = 0;
  std::vector<ManifestFile> files;
  bool operator==(const Manifest&) const = default;
};

// --- JSON ------------------------------------------------------------------
// Reading accepts objects (keys in any order, unknown keys skipped) and arrays
// of the field values in field order, for the files and patches inside too;
// every field is required except a file's `patches`. Writing gives objects
// with every field, in field order.

Result<Envelope> read_envelope(const json::Value& v);
Result<Manifest> read_manifest(const json::Value& v);
// The same, straight from the text (false: read the text as a tree instead).
bool read_manifest_text(json::TextReader& r, Manifest& out);
// Appends the compact text of to_json(m).
void write_manifest_text(std::string& out, const Manifest& m);
json::Value to_json(const Envelope& e);
json::Value to_json(const Manifest& m);

// One whole JSON document holding a Manifest; the JSON reader's error alone.
Result<Manifest> parse_manifest(std::string_view text);
// The compact JSON text of a manifest.
std::string write_manifest(const Manifest& m);

// --- Verification ----------------------------------------------------------

// Reads the bytes of one envelope document; the JSON reader's error alone.
Result<Envelope> parse_envelope(std::string_view bytes);

// Standard base64 (with "=" fill) of a 32-byte Ed25519 public key.
Result<VerifyingKey> decode_public_key(std::string_view text);

// Checks the envelope against the key (standard base64 text) and returns the
// manifest it carries: right kinds and version, a valid signature over the
// payload text, safe paths and chunk sizes that add up.
Result<Manifest> verify_manifest(const Envelope& envelope, std::string_view public_key);
// The same with the manifest key built into the launcher.
Result<Manifest> verify_manifest(const Envelope& envelope);

// True when a manifest path may be joined onto the game directory: no "..",
// no leading "/", no "\" or ":", no NUL byte, not inside the launcher's own
// folder (".thornvale" in any case as its first piece other than "."), and
// no piece that Windows would take for another name: one that ends in a dot
// or a blank (other than ".") or a device name such as "CON", "nul.txt" or
// "COM1".
bool is_safe_manifest_path(std::string_view path);
// A file that anyone can edit (a journal) names paths that are joined onto
// the game folder and moved: each must be one a verified manifest could
// hold. The first that is not fails as "unsafe path in {what}: {path}".
Result<void> check_safe_manifest_paths(const std::vector<std::string>& paths, std::string_view what);

// --- Paths on this system ----------------------------------------------------

// Two paths of one manifest, in manifest order, whose texts differ but that
// name one file: on Windows "Data/Sound.pak" and "data/sound.pak".
struct PathCollision {
  std::string first;
  std::string second;
  bool operator==(const PathCollision&) const = default;
};

// The first pair of paths whose `key`s are equal while their texts are not;
// `key` is the file system's (platform::path_key) unless a test hands in
// another. The same text twice names one file by one name and is no
// collision.
std::optional<PathCollision> find_path_collision(
    const Manifest& manifest, const std::function<std::string(std::string_view)>& key);

// What this system cannot install, found before anything is fetched or
// written: two paths of one file ("{} and {} name one file ..."), and a path
// that the system cannot use in the game directory, in its staging folder or
// its previous folder (the platform's "the path {} is too long ...").
Result<void> check_paths_on_this_system(const std::filesystem::path& game_dir, const Manifest& manifest);

}  // namespace tv
