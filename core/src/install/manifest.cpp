#include "install/manifest.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <unordered_map>

#include "config/build_config.h"
#include "install/index.h"
#include "platform/files.h"
#include "util/codec.h"
#include "util/record.h"
#include "util/text.h"

namespace tv {

// --- JSON ------------------------------------------------------------------

namespace {

constexpr auto kEnvelopeFields = json::fields<Envelope>(
    "Envelope",
    json::required("format", &Envelope::format, json::text),
    json::required("kid", &Envelope::kid, json::text),
    json::required("payload", &Envelope::payload, json::text),
    json::required("sig", &Envelope::sig, json::text));

// A chunk is the pair [hash, size], not an object.
constexpr json::Kind<ManifestChunk> kChunk{
    [](const json::Value& v) -> Result<ManifestChunk> {
      if (!v.is_array()) return failf("invalid type: {}, expected a tuple of size 2", json::kind_name(v));
      const json::Array& a = v.as_array();
      if (a.size() != 2) return failf("invalid length {}, expected a tuple of size 2", a.size());
      ManifestChunk c;
      TV_ASSIGN(c.hash, json::read_string(a[0]));
      TV_ASSIGN(c.size, json::read_u64(a[1]));
      return c;
    },
    [](const ManifestChunk& c) { return json::Value(json::Array{c.hash, c.size}); },
    [](json::TextReader& r, ManifestChunk& c) {
      return r.begin_array() && r.next_element() && r.string(c.hash) && r.next_element() &&
             json::detail::read_text(json::u64, r, c.size) && !r.next_element() && r.ok();
    },
    [](std::string& out, const ManifestChunk& c) {
      out.push_back('[');
      json::append_string(out, c.hash);
      out.push_back(',');
      out += std::to_string(c.size);
      out.push_back(']');
    },
};

constexpr auto kPatchFields = json::fields<Patch>(
    "Patch",
    json::required("from", &Patch::from, json::text),
    json::required("key", &Patch::key, json::text),
    json::required("size", &Patch::size, json::u64),
    json::required("sha256", &Patch::sha256, json::text));

constexpr auto kManifestFileFields = json::fields<ManifestFile>(
    "ManifestFile",
    json::required("path", &ManifestFile::path, json::text),
    json::required("size", &ManifestFile::size, json::u64),
    json::required("sha256", &ManifestFile::sha256, json::text),
    json::required("chunks", &ManifestFile::chunks, json::list_of(kChunk)),
    json::optional("patches", &ManifestFile::patches, json::list_of(json::record_of(kPatchFields))));

constexpr auto kManifestFields = json::fields<Manifest>(
    "Manifest",
    json::required("format", &Manifest::format, json::text),
    json::required("v", &Manifest::v, json::u32),
    json::required("build", &Manifest::build, json::text),
    json::required("commit", &Manifest::commit, json::text),
    json::required("flavour", &Manifest::flavour, json::text),
    json::required("created", &Manifest::created, json::i64),
    json::required("files", &Manifest::files, json::list_of(json::record_of(kManifestFileFields))));

}  // namespace

Result<Envelope> read_envelope(const json::Value& v) { return json::read_record(kEnvelopeFields, v); }
Result<Manifest> read_manifest(const json::Value& v) { return json::read_record(kManifestFields, v); }
bool read_manifest_text(json::TextReader& r, Manifest& out) { return json::read_record_text(kManifestFields, r, out); }
void write_manifest_text(std::string& out, const Manifest& m) { json::write_record_text(kManifestFields, out, m); }
json::Value to_json(const Envelope& e) { return json::write_record(kEnvelopeFields, e); }
json::Value to_json(const Manifest& m) { return json::write_record(kManifestFields, m); }

Result<Manifest> parse_manifest(std::string_view text) { return json::read_record_from_text(kManifestFields, text); }

Result<Envelope> parse_envelope(std::string_view bytes) {
  return json::read_record_from_text(kEnvelopeFields, bytes);
}

std::string write_manifest(const Manifest& m) { return json::write_record_compact(kManifestFields, m); }

// --- Keys and signatures ---------------------------------------------------

namespace {

// Base64url with any trailing "=" removed first: the signer may or may not
// have added fill.
Result<Bytes> decode_unpadded(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto r = base64url_decode(text);
  if (!r) return fail(std::move(r.error()).context("base64url"));
  return r;
}

}  // namespace

Result<VerifyingKey> decode_public_key(std::string_view text) {
  auto raw = base64_decode(text);
  if (!raw) return fail(std::move(raw.error()).context("public key base64"));
  return VerifyingKey::from_bytes(*raw);
}

namespace {

// Windows opens a device, not a file, for these names in any folder, also
// with an extension ("nul.txt") and with blanks before it ("CON .txt").
bool is_windows_device_name(std::string_view piece) {
  std::string_view base = piece.substr(0, piece.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (equals_ignoring_ascii_case(base, name)) return true;
  for (std::string_view port : {"COM", "LPT"}) {
    if (base.size() < 4 || !equals_ignoring_ascii_case(base.substr(0, 3), port)) continue;
    std::string_view digit = base.substr(3);
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
    for (std::string_view superscript : {"\xc2\xb9", "\xc2\xb2", "\xc2\xb3"})
      if (digit == superscript) return true;
  }
  return false;
}

}  // namespace

Result<void> check_safe_manifest_paths(const std::vector<std::string>& paths, std::string_view what) {
  for (const std::string& p : paths)
    if (!is_safe_manifest_path(p)) return failf("unsafe path in {}: {}", what, p);
  return {};
}

bool is_safe_manifest_path(std::string_view path) {
  if (path.find("..") != std::string_view::npos) return false;
  if (!path.empty() && path.front() == '/') return false;
  // NUL would cut the path short at the system call, so two different
  // manifest paths could name the same file.
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  // The launcher's own folder holds the install index and the journal, which
  // game content must never overwrite. "." and empty pieces add no name, so
  // the first other piece is the one that counts; case is ignored, as the
  // file systems of Windows ignore it.
  //
  // Windows drops a final dot or blank from a name, so "a." and "a " would
  // be the file "a" of another path; and a device name is no file at all.
  // Both are refused everywhere, so that a manifest means the same files on
  // every system. The piece "." stays: it names the folder on every system.
  bool first_name = true;
  for (std::string_view rest = path;;) {
    std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (!piece.empty() && piece != ".") {
      if (first_name && equals_ignoring_ascii_case(piece, kLauncherDirName)) return false;
      first_name = false;
      if (piece.ends_with('.') || piece.ends_with(' ') || is_windows_device_name(piece)) return false;
    }
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

Result<Manifest> verify_manifest(const Envelope& envelope, std::string_view public_key) {
  if (envelope.format != kEnvelopeFormat) return failf("expected a {}, got {}", kEnvelopeFormat, excerpt(envelope.format));
  TV_ASSIGN(VerifyingKey key, decode_public_key(public_key));
  TV_ASSIGN(Bytes sig, decode_unpadded(envelope.sig));
  if (sig.size() != 64) return fail("signature must be 64 bytes");
  // The signature covers the payload text as sent, fill included.
  if (!key.verify(as_bytes(envelope.payload), sig)) return fail("signature does not match");
  TV_ASSIGN(Bytes payload, decode_unpadded(envelope.payload));

  auto manifest = parse_manifest(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!manifest) return fail(std::move(manifest.error()).context("payload JSON"));
  const Manifest& m = *manifest;
  if (m.format != kManifestFormat || m.v != kManifestVersion)
    return failf("unsupported manifest {} v{}", excerpt(m.format), m.v);

  for (const ManifestFile& f : m.files) {
    if (!is_safe_manifest_path(f.path)) return failf("unsafe path in manifest: {}", f.path);
    std::uint64_t sum = 0;
    bool overflow = false;
    for (const ManifestChunk& c : f.chunks) overflow |= __builtin_add_overflow(sum, c.size, &sum);
    if (overflow || sum != f.size) return failf("chunks of {} do not add up to its size", f.path);
  }
  return manifest;
}

std::optional<PathCollision> find_path_collision(
    const Manifest& manifest, const std::function<std::string(std::string_view)>& key) {
  std::unordered_map<std::string, std::string_view> seen;  // key -> the first path with it
  for (const ManifestFile& f : manifest.files) {
    auto [at, fresh] = seen.try_emplace(key(f.path), f.path);
    if (!fresh && at->second != f.path) return PathCollision{std::string(at->second), f.path};
  }
  return std::nullopt;
}

Result<void> check_paths_on_this_system(const std::filesystem::path& game_dir, const Manifest& manifest) {
  if (auto clash = find_path_collision(manifest, platform::path_key)) {
    // The install would write both into one file and the swap would set the
    // one just put in place aside as the other.
    if (platform::kNamesIgnoreCase)
      return failf("{} and {} in build {} name one file on Windows, which ignores the case of file names: this build "
                   "cannot be installed",
                   clash->first, clash->second, manifest.build);
    return failf("{} and {} in build {} name one file: this build cannot be installed", clash->first, clash->second,
                 manifest.build);
  }
  const std::filesystem::path staging = staging_dir(game_dir);
  const std::filesystem::path previous = previous_dir(game_dir);
  // The previous folder's is the longest of the three paths of a file, and
  // holds every piece of the other two: when it passes, they pass. When it
  // does not, the error names the first of them that fails.
  for (const ManifestFile& f : manifest.files) {
    if (platform::check_path_length(join_manifest_path(previous, f.path))) continue;
    for (const std::filesystem::path& base : {game_dir, staging, previous})
      TV_TRY(platform::check_path_length(join_manifest_path(base, f.path)));
  }
  // The chunk store's names have one length.
  if (!manifest.files.empty())
    TV_TRY(platform::check_path_length(launcher_dir(game_dir) / "chunks" / (std::string(64, '0') + ".part")));
  return {};
}

Result<Manifest> verify_manifest(const Envelope& envelope) {
  return verify_manifest(envelope, build::kManifestPublicKey);
}

}  // namespace tv
