#include "install/manifest.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "config/build_config.h"
#include "util/codec.h"

namespace tv {

// --- JSON reading ----------------------------------------------------------

Result<Envelope> read_envelope(const json::Value& v) {
  Envelope e;
  json::RecordReader r(v, {"format", "kid", "payload", "sig"}, "Envelope");
  r.required(0, e.format, json::read_string);
  r.required(1, e.kid, json::read_string);
  r.required(2, e.payload, json::read_string);
  r.required(3, e.sig, json::read_string);
  TV_TRY(r.finish());
  return e;
}

Result<ManifestChunk> read_manifest_chunk(const json::Value& v) {
  if (!v.is_array()) return failf("invalid type: {}, expected a tuple of size 2", json::kind_name(v));
  const json::Array& a = v.as_array();
  if (a.size() != 2) return failf("invalid length {}, expected a tuple of size 2", a.size());
  ManifestChunk c;
  TV_ASSIGN(c.hash, json::read_string(a[0]));
  TV_ASSIGN(c.size, json::read_u64(a[1]));
  return c;
}

Result<Patch> read_patch(const json::Value& v) {
  Patch p;
  json::RecordReader r(v, {"from", "key", "size", "sha256"}, "Patch");
  r.required(0, p.from, json::read_string);
  r.required(1, p.key, json::read_string);
  r.required(2, p.size, json::read_u64);
  r.required(3, p.sha256, json::read_string);
  TV_TRY(r.finish());
  return p;
}

Result<ManifestFile> read_manifest_file(const json::Value& v) {
  ManifestFile f;
  json::RecordReader r(v, {"path", "size", "sha256", "chunks", "patches"}, "ManifestFile");
  r.required(0, f.path, json::read_string);
  r.required(1, f.size, json::read_u64);
  r.required(2, f.sha256, json::read_string);
  r.required(3, f.chunks, [](const json::Value& c) { return json::read_list<ManifestChunk>(c, read_manifest_chunk); });
  r.optional(4, f.patches, [](const json::Value& c) { return json::read_list<Patch>(c, read_patch); });
  TV_TRY(r.finish());
  return f;
}

Result<Manifest> read_manifest(const json::Value& v) {
  Manifest m;
  json::RecordReader r(v, {"format", "v", "build", "commit", "flavour", "created", "files"}, "Manifest");
  r.required(0, m.format, json::read_string);
  r.required(1, m.v, json::read_u32);
  r.required(2, m.build, json::read_string);
  r.required(3, m.commit, json::read_string);
  r.required(4, m.flavour, json::read_string);
  r.required(5, m.created, json::read_i64);
  r.required(6, m.files, [](const json::Value& c) { return json::read_list<ManifestFile>(c, read_manifest_file); });
  TV_TRY(r.finish());
  return m;
}

Result<Manifest> parse_manifest(std::string_view text) {
  TV_ASSIGN(json::Value v, json::parse(text));
  return read_manifest(v);
}

Result<Envelope> parse_envelope(std::string_view bytes) {
  TV_ASSIGN(json::Value v, json::parse(bytes));
  return read_envelope(v);
}

// --- JSON writing ----------------------------------------------------------

json::Value to_json(const Envelope& e) {
  return json::Value::object({{"format", e.format}, {"kid", e.kid}, {"payload", e.payload}, {"sig", e.sig}});
}

json::Value to_json(const ManifestChunk& c) { return json::Value(json::Array{c.hash, c.size}); }

json::Value to_json(const Patch& p) {
  return json::Value::object({{"from", p.from}, {"key", p.key}, {"size", p.size}, {"sha256", p.sha256}});
}

json::Value to_json(const ManifestFile& f) {
  json::Array chunks;
  chunks.reserve(f.chunks.size());
  for (const ManifestChunk& c : f.chunks) chunks.push_back(to_json(c));
  json::Array patches;
  for (const Patch& p : f.patches) patches.push_back(to_json(p));
  return json::Value::object({{"path", f.path},
                              {"size", f.size},
                              {"sha256", f.sha256},
                              {"chunks", std::move(chunks)},
                              {"patches", std::move(patches)}});
}

json::Value to_json(const Manifest& m) {
  json::Array files;
  files.reserve(m.files.size());
  for (const ManifestFile& f : m.files) files.push_back(to_json(f));
  return json::Value::object({{"format", m.format},
                              {"v", m.v},
                              {"build", m.build},
                              {"commit", m.commit},
                              {"flavour", m.flavour},
                              {"created", static_cast<long long>(m.created)},
                              {"files", std::move(files)}});
}

std::string write_manifest(const Manifest& m) { return json::write_compact(to_json(m)); }

// --- Keys and signatures ---------------------------------------------------

namespace {

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// OpenSSL takes any 32 bytes as an Ed25519 public key and only fails later,
// inside verification, when they are not a point. Decoding the point here
// (RFC 8032, 5.1.3) lets a bad key be told apart from a bad signature.
bool is_edwards25519_point(std::span<const std::uint8_t> raw) {
  std::uint8_t y_bytes[32];
  std::copy(raw.begin(), raw.end(), y_bytes);
  const bool x_odd = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  BnCtxPtr ctx(BN_CTX_new());
  BnPtr p(BN_new()), y(BN_lebin2bn(y_bytes, 32, nullptr)), y2(BN_new()), u(BN_new()), v(BN_new()),
      d(BN_new()), t(BN_new()), e(BN_new());
  if (!ctx || !p || !y || !y2 || !u || !v || !d || !t || !e) return false;

  // p = 2^255 - 19
  if (!BN_set_bit(p.get(), 255) || !BN_sub_word(p.get(), 19)) return false;
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // d = -121665 / 121666 mod p
  if (!BN_set_word(t.get(), 121666) || !BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get())) return false;
  if (!BN_set_word(t.get(), 121665) || !BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get())) return false;

  // x^2 = (y^2 - 1) / (d y^2 + 1); a point exists when that is a square.
  if (!BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get())) return false;
  if (!BN_one(t.get()) || !BN_mod_sub(u.get(), y2.get(), t.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_add(v.get(), v.get(), t.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(u.get(), u.get(), v.get(), p.get(), ctx.get())) return false;
  if (BN_is_zero(u.get())) return !x_odd;  // x = 0 has no odd form
  // Euler's criterion: u^((p-1)/2) is 1 exactly for the squares.
  if (!BN_copy(e.get(), p.get()) || !BN_sub_word(e.get(), 1) || !BN_rshift1(e.get(), e.get())) return false;
  if (!BN_mod_exp(t.get(), u.get(), e.get(), p.get(), ctx.get())) return false;
  return BN_is_one(t.get());
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Base64url with any trailing "=" removed first: the signer may or may not
// have added fill.
Result<Bytes> decode_unpadded(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto r = base64url_decode(text);
  if (!r) return fail(std::move(r.error()).context("base64url"));
  return r;
}

}  // namespace

Result<VerifyingKey> VerifyingKey::from_bytes(std::span<const std::uint8_t> raw) {
  if (raw.size() != 32) return fail("public key must be 32 bytes");
  if (!is_edwards25519_point(raw)) return fail("signature error: the public key is not a point of Ed25519");
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
  if (!k) return fail("signature error: the public key was refused");
  VerifyingKey key;
  key.key_ = std::shared_ptr<evp_pkey_st>(k, PkeyFree{});
  return key;
}

bool VerifyingKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> sig) const {
  if (!key_ || sig.size() != 64) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

Result<VerifyingKey> decode_public_key(std::string_view text) {
  auto raw = base64_decode(text);
  if (!raw) return fail(std::move(raw.error()).context("public key base64"));
  return VerifyingKey::from_bytes(*raw);
}

bool is_safe_manifest_path(std::string_view path) {
  if (path.find("..") != std::string_view::npos) return false;
  if (!path.empty() && path.front() == '/') return false;
  // NUL would cut the path short at the system call, so two different
  // manifest paths could name the same file.
  return path.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos;
}

Result<Manifest> verify_manifest(const Envelope& envelope, std::string_view public_key) {
  if (envelope.format != kEnvelopeFormat) return failf("expected a {}, got {}", kEnvelopeFormat, envelope.format);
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
    return failf("unsupported manifest {} v{}", m.format, m.v);

  for (const ManifestFile& f : m.files) {
    if (!is_safe_manifest_path(f.path)) return failf("unsafe path in manifest: {}", f.path);
    std::uint64_t sum = 0;
    bool overflow = false;
    for (const ManifestChunk& c : f.chunks) overflow |= __builtin_add_overflow(sum, c.size, &sum);
    if (overflow || sum != f.size) return failf("chunks of {} do not add up to its size", f.path);
  }
  return manifest;
}

Result<Manifest> verify_manifest(const Envelope& envelope) {
  return verify_manifest(envelope, build::kManifestPublicKey);
}

}  // namespace tv
