// The account token between runs: one credential-vault entry per server
// environment, or, for reading only, a token file.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "platform/credential_vault.h"
#include "util/error.h"

namespace tv {

// The entry's fields: user "launcher-token", service "Thornvale Launcher"
// (production) or "Thornvale Launcher (staging)", target "<user>.<service>".
inline constexpr std::string_view kTokenUserName = "launcher-token";
std::string token_service_name(Environment env);
std::string token_target_name(Environment env);

// The file named by THORNVALE_TOKEN_FILE, when it is set and valid Unicode.
std::optional<std::filesystem::path> token_file_from_environment();

// The three operations on the stored token of an environment, over one vault
// and, when given, a token file that replaces the vault for reading.
class TokenStore {
 public:
  TokenStore(std::shared_ptr<platform::CredentialVault> vault, std::optional<std::filesystem::path> token_file);

  // The token for the environment, or none. With a token file, the file's
  // UTF-8 content trimmed of white space (empty or unreadable: none), and the
  // vault is not consulted. Otherwise the vault entry's secret, decoded from
  // UTF-16 and not trimmed. A token that holds a control character is none
  // too. Never fails: every problem reads as none.
  std::optional<std::string> load_token(Environment env) const;

  // Stores the token (as UTF-16LE, at most 2,560 bytes) in the environment's
  // vault entry, replacing an existing one; the token file is never written.
  // Errors carry the context "save the sign-in to Windows Credential Manager".
  Result<void> save_token(Environment env, std::string_view token) const;

  // Removes the environment's entry; every failure, a missing entry included,
  // is ignored.
  void delete_token(Environment env) const;

  // The token file read instead of the vault, if any.
  const std::optional<std::filesystem::path>& token_file() const { return token_file_; }

 private:
  std::shared_ptr<platform::CredentialVault> vault_;
  std::optional<std::filesystem::path> token_file_;
};

}  // namespace tv
