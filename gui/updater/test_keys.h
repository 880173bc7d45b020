// Test keys and signatures from Debian's minisign program, which was written
// apart from us: what it signs, the updater must accept.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tv::updater::testing {

struct MinisignKeys {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  // The public-key file as standard base64, the form the build setting holds.
  std::string pubkey;
};

// A fresh key pair without a password in `dir`.
MinisignKeys make_minisign_keys(const std::filesystem::path& dir);

enum class SignatureForm { Prehashed, Legacy };

// The text of the signature file minisign writes for `file`.
std::string minisign_sign(const MinisignKeys& keys, const std::filesystem::path& file, SignatureForm form,
                          std::string_view trusted_comment = "timestamp:1700000000\tfile:thornvale_launcher");

// Runs "minisign -V" on the file with its signature; true when it accepts.
bool minisign_accepts(const MinisignKeys& keys, const std::filesystem::path& file, std::string_view signature_file);

}  // namespace tv::updater::testing
