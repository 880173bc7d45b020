/*
 * Tests for the manifest code: envelope verification, the path and size rules, the JSON form, path
 * collisions and the path-length check. Most tests build `sample_manifest()`, sign its compact
 * text with a fresh test `Signer`, and hand the envelope and that signer's key to
 * `verify_manifest`. Failure tests then change one field of the envelope or key, or re-sign a new
 * payload, and compare the outermost error message and the length of the error chain. The
 * collision and length tests call `check_paths_on_this_system` on a temporary folder and check
 * that it writes nothing there.
 */
#include "install/manifest.h"

#include <cctype>
#include <functional>

#include <gtest/gtest.h>

#include "config/build_config.h"
#include "install/index.h"
#include "platform/files.h"
#include "testing/signing.h"
#include "testing/test_support.h"
#include "util/codec.h"

namespace tv {
namespace {

using testing::Signer;
using testing::TempDir;

// Sixty-four copies of `c`, as long as a lowercase hex SHA-256; verification never reads the
// digests, so any character serves.
std::string hash(char c) { return std::string(64, c); }

// A manifest that verifies: the format and version match the constants, the first file's chunks
// add up to its size (4 + 5 = 9), and the second has size 0 and no chunks, so its sum is 0. The
// negative `created` and the patch exercise the signed number and the optional list in the JSON
// round trip.
Manifest sample_manifest() {
  Manifest m;
  m.format = "thornvale-manifest";
  m.v = 1;
  m.build = "b42";
  m.commit = "abc123";
  m.flavour = "shipping";
  m.created = -5;
  m.files.push_back(ManifestFile{"Thornvale.exe", 9, hash('a'), {{hash('b'), 4}, {hash('c'), 5}}, {}});
  m.files.push_back(ManifestFile{"Content/Paks/p.pak", 0, hash('d'), {}, {Patch{"b41", "patches/x", 12, hash('e')}}});
  return m;
}

// Base64url text of the kind the envelope holds in `sig` and `payload`; the sig cases below take a
// 64-byte signature as 86 characters, so this text carries no "=" fill.
std::string url(std::span<const std::uint8_t> b) { return base64url_encode(b); }

Envelope envelope_for(std::string_view payload_json, const Signer& s) { return s.envelope(payload_json); }

// Signs the compact JSON text, the same text `verify_manifest` parses back.
Envelope envelope_for(const Manifest& m, const Signer& s) { return envelope_for(write_manifest(m), s); }

// The manifest that comes back must equal the one signed, field by field, patches included.
TEST(VerifyManifest, AcceptsAProperlySignedEnvelope) {
  Signer s;
  Manifest m = sample_manifest();
  auto r = verify_manifest(envelope_for(m, s), s.public_key());
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(*r, m);
}

TEST(VerifyManifest, BuiltInKeyIsAValidKey) {
  auto k = decode_public_key(build::kManifestPublicKey);
  EXPECT_TRUE(k) << k.error().report();
}

// The test signer's key is not the built-in one, so format, key decoding and signature length all
// pass and only the signature check fails.
TEST(VerifyManifest, BuiltInKeyRefusesAnEnvelopeSignedWithAnotherKey) {
  Signer s;
  auto r = verify_manifest(envelope_for(sample_manifest(), s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signature does not match");
}

// `mutate` receives the signer so a case can re-sign and reach a later check. `has_cause` is true
// where the failing step wraps an inner error with context ("public key base64", "base64url" or
// "payload JSON"), giving a chain of two.
struct FailureCase {
  std::string name;
  std::function<void(Envelope&, std::string& key, const Signer&)> mutate;
  std::string message;  // outermost text; a trailing '*' matches as a prefix
  bool has_cause;
};

TEST(VerifyManifest, EachFailureHasItsMessage) {
  const std::string good_payload = write_manifest(sample_manifest());
  // Re-signs the current payload text, so the signature check passes and the case fails further
  // on.
  auto resign = [](Envelope& e, const Signer& s) { e.sig = url(s.sign(e.payload)); };
  // Replaces the payload with arbitrary JSON text and signs it, so the parse and the format and
  // version checks are reached.
  auto signed_payload = [&](std::string json) {
    return [json](Envelope& e, std::string&, const Signer& s) {
      e.payload = url(as_bytes(json));
      e.sig = url(s.sign(e.payload));
    };
  };
  // These three keys are 32 bytes long, so they pass the length check and are refused while being
  // read as a point; that error begins "signature error".
  Bytes y2(32, 0);
  y2[0] = 2;  // y = 2 has no x on the curve
  Bytes too_big(32, 0xff);
  too_big[0] = 0xed;
  too_big[31] = 0x7f;  // y = p, outside the field
  Bytes zero_x_odd(32, 0);
  zero_x_odd[0] = 1;
  zero_x_odd[31] = 0x80;  // y = 1 gives x = 0, which has no odd form

  // Roughly in the order `verify_manifest` checks: envelope format, key, signature text and
  // length, the signature itself, payload decoding, JSON, then manifest format and version.
  const std::vector<FailureCase> cases = {
      {"kind differs in case, checked before the key",
       [](Envelope& e, std::string& k, const Signer&) {
         // The format is checked before the key is decoded, so the invalid key "%%%" never
         // produces an error of its own.
         e.format = "thornvale-Signed-manifest";
         k = "%%%";
       },
       "expected a thornvale-signed-manifest, got thornvale-Signed-manifest", false},
      {"key not base64", [](Envelope&, std::string& k, const Signer&) { k = "not base64!"; }, "public key base64",
       true},
      {"key without fill",
       [](Envelope&, std::string& k, const Signer&) { k.pop_back(); }, "public key base64", true},
      {"key in url alphabet",
       [](Envelope&, std::string& k, const Signer&) {
         // Forty-four characters, as long as a padded 32-byte key, but '-' belongs only to the url
         // alphabet, so standard base64 decoding refuses it.
         k = std::string(42, '-') + "A=";
       },
       "public key base64", true},
      {"key of 31 bytes",
       [](Envelope&, std::string& k, const Signer&) { k = base64_encode(Bytes(31, 7)); },
       "public key must be 32 bytes", false},
      {"key of 33 bytes",
       [](Envelope&, std::string& k, const Signer&) { k = base64_encode(Bytes(33, 7)); },
       "public key must be 32 bytes", false},
      {"key not a curve point", [&](Envelope&, std::string& k, const Signer&) { k = base64_encode(y2); },
       "signature error*", false},
      {"key outside the field", [&](Envelope&, std::string& k, const Signer&) { k = base64_encode(too_big); },
       "signature error*", false},
      {"key with x = 0 marked odd",
       [&](Envelope&, std::string& k, const Signer&) { k = base64_encode(zero_x_odd); }, "signature error*", false},
      {"sig in the standard alphabet",
       [](Envelope& e, std::string&, const Signer&) { e.sig = "+" + e.sig.substr(1); }, "base64url", true},
      {"sig with a slash",
       [](Envelope& e, std::string&, const Signer&) { e.sig = e.sig.substr(0, 85) + "/"; }, "base64url", true},
      {"sig with stray bits in its last character",
       [](Envelope& e, std::string&, const Signer&) {
         // 64 bytes leave two unused bits in the 86th character.
         char& c = e.sig.back();
         // 'A' ^ 1 is not a base64url character, so 'A' becomes 'B' instead; either way the
         // changed text must be refused by the decoder, not merely fail the signature.
         c = c == 'A' ? 'B' : static_cast<char>(c ^ 1);
       },
       "base64url", true},
      {"sig with fill inside", [](Envelope& e, std::string&, const Signer&) { e.sig.insert(4, "="); },
       "base64url", true},
      {"sig of 63 bytes", [](Envelope& e, std::string&, const Signer&) { e.sig = url(Bytes(63, 1)); },
       "signature must be 64 bytes", false},
      {"sig of 65 bytes", [](Envelope& e, std::string&, const Signer&) { e.sig = url(Bytes(65, 1)); },
       "signature must be 64 bytes", false},
      {"sig made with another key",
       [](Envelope& e, std::string&, const Signer&) {
         // A second `Signer` has its own key pair, so the signature is well-formed but made with
         // the wrong key.
         Signer other;
         e.sig = url(other.sign(e.payload));
       },
       "signature does not match", false},
      {"sig over the payload without its fill",
       [](Envelope& e, std::string&, const Signer& s) {
         // Signing comes first, then "==" is appended: the signature covers the text as sent, so
         // the unpadded text signed here no longer matches, even though the fill would be stripped
         // before decoding.
         e.sig = url(s.sign(e.payload));
         e.payload += "==";
       },
       "signature does not match", false},
      {"payload changed after signing",
       [](Envelope& e, std::string&, const Signer&) { e.payload[3] = e.payload[3] == 'A' ? 'B' : 'A'; },
       "signature does not match", false},
      {"payload not base64url",
       [resign](Envelope& e, std::string&, const Signer& s) {
         // The '+' makes the payload invalid base64url, but re-signing lets it pass the signature
         // check, so payload decoding is what fails.
         e.payload = "+" + e.payload;
         resign(e, s);
       },
       "base64url", true},
      {"payload followed by text", signed_payload(good_payload + "x"), "payload JSON", true},
      {"payload not JSON", signed_payload("{\"format\":"), "payload JSON", true},
      {"payload an envelope", signed_payload(R"({"format":"a","kid":"b","payload":"c","sig":"d"})"),
       "payload JSON", true},
      {"manifest v 2", signed_payload(R"({"format":"thornvale-manifest","v":2,"build":"b","commit":"c",)"
                                      R"("flavour":"f","created":0,"files":[]})"),
       "unsupported manifest thornvale-manifest v2", false},
      {"manifest of another kind", signed_payload(R"({"format":"thornvale-Manifest","v":1,"build":"b","commit":"c",)"
                                                  R"("flavour":"f","created":0,"files":[]})"),
       "unsupported manifest thornvale-Manifest v1", false},
  };

  // Each case starts from a fresh signer and a good envelope, so no change made by one case
  // carries over to the next.
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Signer s;
    Envelope e = envelope_for(good_payload, s);
    std::string key = s.public_key();
    c.mutate(e, key, s);
    auto r = verify_manifest(e, key);
    ASSERT_FALSE(r);
    const std::string& got = r.error().message();
    // A trailing '*' in the expected text turns the comparison into a prefix match, for the key
    // errors whose detail comes from the key reader.
    if (c.message.ends_with('*'))
      EXPECT_TRUE(got.starts_with(c.message.substr(0, c.message.size() - 1))) << got;
    else
      EXPECT_EQ(got, c.message);
    // A chain of one means the failing step reported its own error; two means it wrapped the inner
    // error with context.
    EXPECT_EQ(r.error().chain().size(), c.has_cause ? 2u : 1u) << r.error().report();
  }
}

// Fill on `sig` is stripped before decoding, so a valid signature plus any number of "=" still
// verifies. Fill on `payload` is part of the signed text, so the payload must be re-signed;
// decoding then strips the fill.
TEST(VerifyManifest, TrailingFillIsToleratedOnSigAndPayload) {
  Signer s;
  Manifest m = sample_manifest();
  for (std::string fill : {"", "=", "==", "==="}) {
    SCOPED_TRACE(fill);
    Envelope e = envelope_for(m, s);
    e.sig += fill;
    auto r = verify_manifest(e, s.public_key());
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(*r, m);

    // The payload's fill is part of the signed text.
    Envelope p = envelope_for(m, s);
    p.payload += fill;
    p.sig = url(s.sign(p.payload));
    auto rp = verify_manifest(p, s.public_key());
    ASSERT_TRUE(rp) << rp.error().report();
    EXPECT_EQ(*rp, m);
  }
}

// The payload is read as one whole JSON document, so white space before and after it is allowed,
// while other trailing text fails.
TEST(VerifyManifest, PayloadMayEndInJsonWhiteSpace) {
  Signer s;
  Manifest m = sample_manifest();
  auto r = verify_manifest(envelope_for(" \t" + write_manifest(m) + " \r\n", s), s.public_key());
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(*r, m);
}

// Puts `files` into the sample manifest and signs it with a fresh key, so only the path and size
// rules can fail.
Result<Manifest> verify_files(const std::vector<ManifestFile>& files) {
  Signer s;
  Manifest m = sample_manifest();
  m.files = files;
  return verify_manifest(envelope_for(m, s), s.public_key());
}

// With the default size 0 and no chunks the sum is 0, so a file built from a path alone passes the
// size rule.
ManifestFile file(std::string path, std::uint64_t size = 0, std::vector<std::uint64_t> chunks = {}) {
  ManifestFile f{std::move(path), size, hash('a'), {}, {}};
  for (std::uint64_t c : chunks) f.chunks.push_back({hash('b'), c});
  return f;
}

// Each unsafe path follows the safe "ok", so the failure comes from that path and not the first
// file. The error is plain, with a chain of one.
TEST(VerifyManifest, PathRule) {
  using namespace std::string_literals;
  // The `s` suffix keeps the NUL inside the string; a plain literal would end at it.
  const std::vector<std::string> unsafe = {
      "a/../b", "..", "../x", "a/..", "a..b", "x/y..", "...", "/abs", "/", "C:game", "C:/game", "a/b:c",
      "dir\\file", "\\\\server\\share", "\\x", "a\0b"s, "\0"s,
      // Names that Windows maps onto another file or onto a device.
      "a.", "dir./x", "a ", "dir /x", "x/y.txt.", "CON", "con", "nul.txt", "data/Aux.pak", "PRN.tar.gz", "CON .txt",
      "COM1", "com9.log", "LPT0", "lpt5", "COM\xc2\xb9", "CONIN$", "conout$.x",
  };
  for (const std::string& p : unsafe) {
    SCOPED_TRACE(p);
    auto r = verify_files({file("ok"), file(p)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unsafe path in manifest: " + p);
    EXPECT_EQ(r.error().chain().size(), 1u);
  }
  // These pass: "." pieces, empty pieces, leading dots, and names that only look like device
  // names. ".con" passes because the device check reads only the text before the first dot, which
  // is empty here; "a/ b" passes because its piece ends in 'b', not a blank.
  const std::vector<std::string> safe = {"a/.b/c", "./a", ".a", "a/./b", "a//b", "a b/c~d", "Binaries/Win64/x.dll",
                                         "a.b/c.d", "\xc3\xa9t\xc3\xa9", "CONSOLE", "con_x", "nul-x.txt",
                                         "COM", "COM10", "LPT", "xCOM1", "a/ b", ".con", "AUX2"};
  for (const std::string& p : safe) {
    SCOPED_TRACE(p);
    auto r = verify_files({file(p)});
    EXPECT_TRUE(r) << r.error().report();
  }
}

// Files are checked one at a time, path first and then size, so the first failing file decides the
// message: "bad" fails on its size before "/abs" is read, and "a/../b" fails on its path before
// its size.
TEST(VerifyManifest, SizeRule) {
  struct Case {
    std::vector<ManifestFile> files;
    std::optional<std::string> error;
  };
  // With max = 2^64 - 1, {max, 5} wraps to 4, equal to the declared size 4, so only the overflow
  // flag stops it; {max - 1, 1} sums to exactly max without wrapping.
  const std::uint64_t max = UINT64_MAX;
  const std::vector<Case> cases = {
      {{file("empty", 0)}, std::nullopt},
      {{file("one", 7, {7})}, std::nullopt},
      {{file("two", 9, {4, 5})}, std::nullopt},
      {{file("short", 10, {4, 5})}, "chunks of short do not add up to its size"},
      {{file("long", 8, {4, 5})}, "chunks of long do not add up to its size"},
      {{file("nochunks", 1)}, "chunks of nochunks do not add up to its size"},
      {{file("chunk-no-size", 0, {0, 0})}, std::nullopt},
      // A sum that wraps round must not pass for the small size it wraps to.
      {{file("wraps", 4, {max, 5})}, "chunks of wraps do not add up to its size"},
      {{file("huge", max, {max - 1, 1})}, std::nullopt},
      {{file("ok", 1, {1}), file("first", 2, {1}), file("second", 3, {1})},
       "chunks of first do not add up to its size"},
      {{file("a/../b", 2, {1})}, "unsafe path in manifest: a/../b"},
      {{file("bad", 2, {1}), file("/abs")}, "chunks of bad do not add up to its size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.back().path);
    auto r = verify_files(c.files);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().report();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
    }
  }
}

// Verification ignores digest text, patch contents and repeated paths; two copies of one file,
// with a bad digest and an empty patch, still pass.
TEST(VerifyManifest, DoesNotCheckDigestsDuplicatesOrPatches) {
  ManifestFile f = file("x", 1, {1});
  f.sha256 = "not hex";
  f.chunks[0].hash = "";
  f.patches.push_back(Patch{"", "", 0, "zz"});
  auto r = verify_files({f, f});
  EXPECT_TRUE(r) << r.error().report();
}

// A decoded key verifies a real signature and refuses a changed message or signature. Any 32 bytes
// that read as a curve point are accepted, whether or not a secret exists for them.
TEST(DecodePublicKey, AcceptsAValidKey) {
  Signer s;
  auto k = decode_public_key(s.public_key());
  ASSERT_TRUE(k) << k.error().report();
  EXPECT_TRUE(*k);
  Bytes sig = s.sign("hello");
  EXPECT_TRUE(k->verify(as_bytes("hello"), sig));
  EXPECT_FALSE(k->verify(as_bytes("hellp"), sig));
  sig[63] ^= 0x80;  // no longer a canonical scalar
  EXPECT_FALSE(k->verify(as_bytes("hello"), sig));
  Bytes y3(32, 0);
  y3[0] = 3;  // a point, though no one holds its secret
  EXPECT_TRUE(decode_public_key(base64_encode(y3)));
  // Small-order points are points all the same.
  Bytes identity(32, 0);
  identity[0] = 1;
  EXPECT_TRUE(decode_public_key(base64_encode(identity)));
  Bytes order2(32, 0xff);
  order2[0] = 0xec;
  order2[31] = 0x7f;  // y = p - 1, x = 0
  EXPECT_TRUE(decode_public_key(base64_encode(order2)));
}

// Objects may list keys in any order, with white space around and unknown keys skipped, and the
// array form gives the fields in field order. Missing, repeated, null or wrongly typed fields,
// arrays of the wrong length, trailing text, a second document, a non-object and empty text are
// all refused.
TEST(ParseEnvelope, ReadingRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"format":"f","kid":"k","payload":"p","sig":"s"})", true},
      {R"( {"sig":"s","payload":"p","kid":"k","format":"f"}
)", true},
      {R"({"format":"f","kid":"k","payload":"p","sig":"s","extra":{"x":[1,2]}})", true},
      {R"(["f","k","p","s"])", true},
      {R"({"format":"f","payload":"p","sig":"s"})", false},            // no kid
      {R"({"format":"f","kid":"k","kid":"k","payload":"p","sig":"s"})", false},  // repeated
      {R"({"format":"f","kid":1,"payload":"p","sig":"s"})", false},      // wrong type
      {R"({"format":"f","kid":null,"payload":"p","sig":"s"})", false},
      {R"(["f","k","p"])", false},
      {R"(["f","k","p","s","x"])", false},
      {R"({"format":"f","kid":"k","payload":"p","sig":"s"} x)", false},
      {R"({"format":"f","kid":"k","payload":"p","sig":"s"}{})", false},
      {R"("envelope")", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_envelope(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().report());
    if (r) {
      EXPECT_EQ(*r, (Envelope{"f", "k", "p", "s"}));
    } else {
      // `parse_envelope` adds no context, so the chain holds only the JSON reader's error.
      EXPECT_EQ(r.error().chain().size(), 1u);
    }
  }
}

// The extra key goes right after the opening brace. The parsed envelope equals the original
// because unknown keys are dropped, and it still verifies because the signature covers only the
// payload text.
TEST(ParseEnvelope, EnvelopeWithAnExtraKeyVerifies) {
  Signer s;
  Envelope e = envelope_for(sample_manifest(), s);
  std::string text = json::write_compact(to_json(e));
  text.insert(1, R"("note":"hi",)");
  auto parsed = parse_envelope(text);
  ASSERT_TRUE(parsed) << parsed.error().report();
  EXPECT_EQ(*parsed, e);
  EXPECT_TRUE(verify_manifest(*parsed, s.public_key()));
}

TEST(ManifestJson, WritesCompactObjectsInFieldOrder) {
  Manifest m;
  m.format = "thornvale-manifest";
  m.v = 1;
  m.build = "b";
  m.commit = "c";
  m.flavour = "f";
  m.created = 1700000000000;
  m.files.push_back(ManifestFile{"a/b", 3, "h", {{"c1", 3}}, {}});
  m.files.push_back(ManifestFile{"z", 0, "h2", {}, {Patch{"b0", "k", 9, "s"}}});
  // Chunks are written as two-element arrays and `patches` is written even when empty, so the text
  // reads back to an equal manifest.
  EXPECT_EQ(write_manifest(m),
            R"({"format":"thornvale-manifest","v":1,"build":"b","commit":"c","flavour":"f","created":1700000000000,)"
            R"("files":[{"path":"a/b","size":3,"sha256":"h","chunks":[["c1",3]],"patches":[]},)"
            R"({"path":"z","size":0,"sha256":"h2","chunks":[],"patches":[{"from":"b0","key":"k","size":9,"sha256":"s"}]}]})");
  auto back = parse_manifest(write_manifest(m));
  ASSERT_TRUE(back) << back.error().report();
  EXPECT_EQ(*back, m);
}

// The largest and smallest values each numeric field can hold must be written and read back
// without change.
TEST(ManifestJson, ExtremeNumbersSurviveARoundTrip) {
  Manifest m = sample_manifest();
  m.v = UINT32_MAX;
  m.created = INT64_MIN;
  m.files[0].size = UINT64_MAX;
  m.files[0].chunks[0].size = UINT64_MAX;
  m.files[1].patches[0].size = UINT64_MAX;
  auto back = parse_manifest(write_manifest(m));
  ASSERT_TRUE(back) << back.error().report();
  EXPECT_EQ(*back, m);
}

TEST(ManifestJson, ReadingRules) {
  const std::string head = R"("format":"thornvale-manifest","v":1,"build":"b","commit":"c","flavour":"f","created":0)";
  auto with_files = [&](std::string files) { return "{" + head + ",\"files\":[" + files + "]}"; };
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"file without patches", with_files(R"({"path":"p","size":1,"sha256":"h","chunks":[["c",1]]})"), true},
      {"file as a four-element array", with_files(R"(["p",1,"h",[["c",1]]])"), true},
      {"file as a five-element array", with_files(R"(["p",1,"h",[["c",1]],[]])"), true},
      {"file as a three-element array", with_files(R"(["p",1,"h"])"), false},
      {"file as a six-element array", with_files(R"(["p",1,"h",[],[],1])"), false},
      {"file with patches null", with_files(R"({"path":"p","size":1,"sha256":"h","chunks":[],"patches":null})"),
       false},
      {"file without chunks", with_files(R"({"path":"p","size":1,"sha256":"h"})"), false},
      {"patch without sha256",
       with_files(R"({"path":"p","size":1,"sha256":"h","chunks":[],"patches":[{"from":"a","key":"k","size":1}]})"),
       false},
      {"patch as an array", with_files(R"(["p",1,"h",[],[["a","k",1,"s"]]])"), true},
      {"chunk as an object", with_files(R"({"path":"p","size":1,"sha256":"h","chunks":[{"hash":"c","size":1}]})"),
       false},
      {"chunk of three elements", with_files(R"(["p",1,"h",[["c",1,2]]])"), false},
      {"chunk of one element", with_files(R"(["p",1,"h",[["c"]]])"), false},
      {"chunk size as text", with_files(R"(["p",1,"h",[["c","1"]]])"), false},
      {"negative size", with_files(R"(["p",-1,"h",[]])"), false},
      {"size as a fraction", with_files(R"(["p",1.0,"h",[]])"), false},
      {"size beyond 64 bits", with_files(R"(["p",18446744073709551616,"h",[]])"), false},
      {"path as a number", with_files(R"([1,1,"h",[]])"), false},
      {"unknown keys skipped", "{" + head + R"(,"extra":[{"x":1}],"files":[{"path":"p","size":0,"sha256":"h","chunks":[],"more":true}]})", true},
      {"v beyond 32 bits", R"({"format":"thornvale-manifest","v":4294967296,"build":"b","commit":"c","flavour":"f","created":0,"files":[]})", false},
      {"created beyond 64 bits", R"({"format":"thornvale-manifest","v":1,"build":"b","commit":"c","flavour":"f","created":9223372036854775808,"files":[]})", false},
      {"manifest as an array", R"(["thornvale-manifest",1,"b","c","f",0,[]])", true},
      {"manifest array too short", R"(["thornvale-manifest",1,"b","c","f",0])", false},
      {"manifest without build", R"({"format":"thornvale-manifest","v":1,"commit":"c","flavour":"f","created":0,"files":[]})", false},
      {"repeated key", "{" + head + R"(,"build":"x","files":[]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_manifest(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().report());
  }

  // A four-element file array leaves `patches` empty and still reads its chunks.
  auto four = parse_manifest(with_files(R"(["p",1,"h",[["c",1]]])"));
  ASSERT_TRUE(four);
  EXPECT_TRUE(four->files[0].patches.empty());
  EXPECT_EQ(four->files[0].chunks, (std::vector<ManifestChunk>{{"c", 1}}));
}

// Sizes of 0 and no chunks, so these files would pass the size rule; only their paths matter here.
Manifest manifest_of(std::vector<std::string> paths) {
  Manifest m = sample_manifest();
  m.files.clear();
  for (std::string& p : paths) m.files.push_back(ManifestFile{std::move(p), 0, hash('0'), {}, {}});
  return m;
}

// A key that ignores ASCII case, as a stand-in for a file system that does.
std::string ascii_folded(std::string_view path) {
  // The pair "a/b" and "./a//b" below collide only if this gives them one key.
  std::string key = platform::path_without_empty_pieces(path);
  // Each byte is cast to unsigned char first, as `std::toupper` requires for bytes above 127.
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

// The first pair found in manifest order is reported: in {"a/B", "a/b", "A/b"} the scan stops at
// "a/b" and never reaches "A/b". The same text twice is one name and no collision.
TEST(PathCollision, FirstPairWithOneKeyInManifestOrder) {
  struct Case {
    std::vector<std::string> paths;
    std::optional<PathCollision> collision;
  };
  const Case cases[] = {
      {{"Data/Sound.pak", "Data/Music.pak"}, std::nullopt},
      {{"Data/Sound.pak", "x.txt", "data/sound.pak"}, PathCollision{"Data/Sound.pak", "data/sound.pak"}},
      {{"a/B", "a/b", "A/b"}, PathCollision{"a/B", "a/b"}},
      {{"Data/Sound.pak", "Data/Sound.pak"}, std::nullopt},  // one name, said twice
      {{"a/b", "./a//b"}, PathCollision{"a/b", "./a//b"}},    // one file on every system
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.paths));
    EXPECT_EQ(find_path_collision(manifest_of(c.paths), ascii_folded), c.collision);
  }
}

// This uses the real platform key. Paths that differ only in case clash only where file names
// ignore case, while "a/b" and "a/./b" clash on every system; neither call creates the game
// folder.
TEST(PathCollision, RefusedWhereTheFileSystemIgnoresCase) {
  TempDir dir;
  const Manifest m = manifest_of({"Data/Sound.pak", "Data/Music.pak", "data/sound.pak"});
  auto r = check_paths_on_this_system(dir / "game", m);
  if (platform::kNamesIgnoreCase) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Data/Sound.pak and data/sound.pak in build b42 name one file on Windows, which ignores the case of file "
              "names: this build cannot be installed");
  } else {
    EXPECT_TRUE(r) << r.error().message();
  }
  auto same = check_paths_on_this_system(dir / "game", manifest_of({"a/b", "a/./b"}));
  ASSERT_FALSE(same);
  EXPECT_NE(same.error().message().find("a/b and a/./b in build b42 name one file"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "game")) << "the check writes nothing";
}

// A 255-character name passes and a 256-character piece fails. The error names the path under the
// game folder, the first of the three bases checked when the longest one fails.
TEST(PathLength, ANameLongerThanTheSystemTakesIsRefusedWithItsPath) {
  TempDir dir;
  const std::string longest(255, 'n');
  EXPECT_TRUE(check_paths_on_this_system(dir / "game", manifest_of({"Data/" + longest})));

  const std::string path = "Data/" + std::string(256, 'n') + "/x.pak";
  auto r = check_paths_on_this_system(dir / "game", manifest_of({"ok.txt", path}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("the path " + join_manifest_path(dir / "game", path).string() +
                                              " is too long"))
      << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir / "game"));
}

}  // namespace
}  // namespace tv
