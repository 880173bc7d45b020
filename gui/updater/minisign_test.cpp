/*
 * Tests the verifier against signatures made by the minisign program itself. The fixture makes two
 * key pairs with minisign, writes a 100,000-byte file and parses our public key. The tests sign
 * with either key and form, then change single lines or bytes with with_line and
 * change_signature_bytes. They check the error shown to the player and, for altered signatures,
 * that minisign refuses the same input.
 */
#include "updater/minisign.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/build_config.h"
#include "testing/test_support.h"
#include "updater/test_keys.h"
#include "util/codec.h"

namespace tv::updater {
namespace {

using ::testing::HasSubstr;
using testing::MinisignKeys;
using testing::SignatureForm;
using tv::testing::TempDir;

// Replaces line `n` (from 0) of a signature file.
std::string with_line(std::string_view file, std::size_t n, const std::function<std::string(std::string)>& change) {
  std::vector<std::string> lines;
  std::string out;
  std::size_t start = 0;
  while (start < file.size()) {
    const std::size_t nl = file.find('\n', start);
    lines.emplace_back(file.substr(start, nl - start));
    start = nl + 1;
  }
  lines.at(n) = change(lines.at(n));
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string line_of(std::string_view file, std::size_t n) {
  std::string line;
  // The lambda stores the line and returns it unchanged, so with_line is used here only to pick
  // the line out.
  with_line(file, n, [&](std::string l) { return line = l; });
  return line;
}

// The signature line's bytes, changed and re-encoded.
std::string change_signature_bytes(const std::string& line, const std::function<void(Bytes&)>& change) {
  // Decodes the line, lets the caller change the raw bytes, then re-encodes them. A case can then
  // alter one field of the 74 bytes and still hand over valid base64.
  Bytes b = *base64_decode(line);
  change(b);
  return base64_encode(b);
}

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = testing::make_minisign_keys(dir_ / "ours");
    other_ = testing::make_minisign_keys(dir_ / "other");
    data_ = tv::testing::random_bytes(100'000, 7);
    tv::testing::write_file(file_, data_);
    key_ = *parse_minisign_public_key(keys_.pubkey);
  }

  Result<void> verify(std::string_view signature, std::string_view data) {
    return verify_minisign(key_, signature, as_bytes(data));
  }

  TempDir dir_;
  MinisignKeys keys_, other_;
  std::string data_;
  std::filesystem::path file_ = dir_ / "thornvale_launcher";
  MinisignPublicKey key_;
};

TEST_F(MinisignTest, AcceptsWhatMinisignSignsInBothForms) {
  for (SignatureForm form : {SignatureForm::Prehashed, SignatureForm::Legacy}) {
    const std::string sig = testing::minisign_sign(keys_, file_, form);
    // The two forms' signature lines begin with different base64, which shows that minisign wrote
    // the form that was asked for.
    EXPECT_TRUE(sig.find(form == SignatureForm::Prehashed ? "\nRU" : "\nRW") != std::string::npos) << sig;
    auto r = verify(sig, data_);
    EXPECT_TRUE(r) << r.error().report();
  }
  // An empty file and a trusted comment with odd characters are still files and comments.
  tv::testing::write_file(file_, "");
  // A prehashed signature over an empty file, whose hash lambda stops on its first call. The
  // trusted comment holds non-ASCII text, quotes and a tab.
  EXPECT_TRUE(verify(testing::minisign_sign(keys_, file_, SignatureForm::Prehashed, "é: \"quoted\"\ttab"), ""));
}

TEST_F(MinisignTest, RefusesEveryChangeThatMinisignRefuses) {
  const std::string sig = testing::minisign_sign(keys_, file_, SignatureForm::Prehashed);
  const std::string legacy = testing::minisign_sign(keys_, file_, SignatureForm::Legacy);
  const std::string by_other = testing::minisign_sign(other_, file_, SignatureForm::Prehashed);
  std::string changed_data = data_;
  // Flips the lowest bit of the middle byte, the smallest possible change to the data.
  changed_data[changed_data.size() / 2] ^= 0x01;

  struct Case {
    std::string name;
    std::string signature;
    std::string data;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the file changed by one byte", sig, changed_data, "the launcher update's signature does not verify"},
      {"the file changed by one byte, legacy", legacy, changed_data,
       "the launcher update's signature does not verify"},
      {"one byte more", sig, data_ + "x", "the launcher update's signature does not verify"},
      {"signed by another key", by_other, data_, "the launcher update is signed with another key"},
      {"another key's signature under our key id",
       with_line(by_other, 1,
                 [&](std::string l) {
                   // Overwrites bytes 2 to 9, the key id, with ours. The key-id check then passes,
                   // and only the Ed25519 verification can catch the other key's signature.
                   return change_signature_bytes(l, [&](Bytes& b) { std::copy(key_.key_id.begin(), key_.key_id.end(), b.begin() + 2); });
                 }),
       data_, "the launcher update's signature does not verify"},
      {"the trusted comment changed by one character",
       with_line(sig, 2,
                 [](std::string l) {
                   // Replaces the last character with one that surely differs from it: 's' becomes
                   // 't', and anything else becomes 's'.
                   l.back() = l.back() == 's' ? 't' : 's';
                   return l;
                 }),
       data_, "the launcher update's trusted comment does not verify"},
      {"another signature's global signature", with_line(sig, 3, [&](std::string) { return line_of(legacy, 3); }),
       data_, "the launcher update's trusted comment does not verify"},
      {"a prehashed signature relabelled as legacy",
       with_line(sig, 1, [](std::string l) { return change_signature_bytes(l, [](Bytes& b) { b[1] = 'd'; }); }), data_,
       "the launcher update's signature does not verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify(c.signature, c.data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    tv::testing::write_file(dir_ / "candidate", c.data);
    // Runs the same candidate file and signature through minisign -V, to show that the program
    // refuses them too.
    EXPECT_FALSE(testing::minisign_accepts(keys_, dir_ / "candidate", c.signature));
  }
}

TEST_F(MinisignTest, ANamedOtherKeyShowsBothKeyIds) {
  auto r = verify(testing::minisign_sign(other_, file_, SignatureForm::Prehashed), data_);
  ASSERT_FALSE(r);
  // The chain must hold exactly two entries, and the second must name our key id.
  ASSERT_EQ(r.error().chain().size(), 2u);
  EXPECT_THAT(r.error().chain()[1], HasSubstr(key_id_text(key_.key_id)));
  // minisign names its keys the same way in the public-key file's comment.
  EXPECT_THAT(tv::testing::read_file(keys_.public_file), HasSubstr(key_id_text(key_.key_id)));
}

TEST_F(MinisignTest, RefusesWhatIsNotASignatureFile) {
  const std::string sig = testing::minisign_sign(keys_, file_, SignatureForm::Prehashed);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"three lines", sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1)},
      {"a fifth line", sig + "more\n"},
      {"no untrusted comment", with_line(sig, 0, [](std::string) { return "comment: x"; })},
      {"no trusted comment", with_line(sig, 2, [](std::string l) { return l.substr(1); })},
      {"signature line not base64", with_line(sig, 1, [](std::string l) { return l.substr(1); })},
      {"signature line too short",
       with_line(sig, 1, [](std::string l) { return change_signature_bytes(l, [](Bytes& b) { b.pop_back(); }); })},
      {"unknown algorithm",
       with_line(sig, 1, [](std::string l) { return change_signature_bytes(l, [](Bytes& b) { b[0] = 'X'; }); })},
      {"global signature not base64", with_line(sig, 3, [](std::string l) { return l + "!"; })},
      {"carriage returns", [&] {
         std::string s;
         // Turns each line feed into CR LF. lines_of keeps the CR at the end of each line, and the
         // file must still be refused.
         for (char c : sig) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return s;
       }()},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto r = verify(text, data_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the launcher update's signature is not a minisign signature");
  }
}

TEST(MinisignPublicKey, ReadsMinisignsKeyFileAndTheDevKey) {
  TempDir dir;
  const MinisignKeys keys = testing::make_minisign_keys(dir.path());
  auto key = parse_minisign_public_key(keys.pubkey);
  ASSERT_TRUE(key) << key.error().report();
  EXPECT_EQ(keys.pubkey.size(), 152u);

  // The dev build's key, which the reference server signs with.
  auto dev = parse_minisign_public_key(build::kUpdaterPublicKey);
  ASSERT_TRUE(dev) << dev.error().report();
  EXPECT_EQ(key_id_text(dev->key_id), "A728A6F93F7D6341");
}

TEST(MinisignPublicKey, RefusesWhatIsNotAKey) {
  const std::string comment = "untrusted comment: minisign public key 0000000000000000\n";
  // The 42 bytes start out filled with 7, so the key id stays 7s while the algorithm and the key
  // are set below.
  Bytes line(42, 7);
  line[0] = 'E';
  line[1] = 'd';
  // The key: the curve's base point, 0x58 then 0x66 repeated.
  std::fill(line.begin() + 10, line.end(), 0x66);
  line[10] = 0x58;
  ASSERT_TRUE(is_ed25519_point(std::span(line).subspan(10)));
  Bytes not_a_point = line;
  // Raises the key's first byte, starting from 2, until is_ed25519_point no longer accepts the 32
  // bytes.
  for (std::uint8_t b = 2; is_ed25519_point(std::span(not_a_point).subspan(10)); ++b) not_a_point[10] = b;
  const std::string good = comment + base64_encode(line) + "\n";
  // The well-formed file must parse, so each case below fails only for the one thing it changes.
  ASSERT_TRUE(parse_minisign_public_key(base64_encode(as_bytes(good))));
  Bytes other_alg = line;
  // 'D' turns the algorithm into "ED", which a key line must not have.
  other_alg[1] = 'D';
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty (no key built in)", ""},
      {"not base64", "not base64!"},
      {"the key line alone", base64_encode(line)},
      {"no comment", base64_encode(as_bytes(base64_encode(line) + "\n"))},
      {"a third line", base64_encode(as_bytes(good + "x\n"))},
      {"short key", base64_encode(as_bytes(comment + base64_encode(Bytes(41, 7)) + "\n"))},
      {"other algorithm", base64_encode(as_bytes(comment + base64_encode(other_alg) + "\n"))},
      {"not a point of the curve", base64_encode(as_bytes(comment + base64_encode(not_a_point) + "\n"))},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto r = parse_minisign_public_key(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the launcher's update key is not a minisign public key");
  }
}

}  // namespace
}  // namespace tv::updater
