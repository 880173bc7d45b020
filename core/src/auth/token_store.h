// The account token between runs: one credential-vault entry per server
// environment, or, for reading only, the file named by THORNVALE_TOKEN_FILE.
#pragma once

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

// The token for the environment, or none. With THORNVALE_TOKEN_FILE set, the
// file's UTF-8 content trimmed of white space (empty or unreadable: none),
// and the vault is not consulted. Otherwise the vault entry's secret, decoded
// from UTF-16 and not trimmed. Never fails: every problem reads as none.
std::optional<std::string> load_token(Environment env);

// Stores the token (as UTF-16LE, at most 2,560 bytes) in the environment's
// vault entry, replacing an existing one. Errors carry the context "save the
// sign-in to Windows Credential Manager".
Result<void> save_token(Environment env, std::string_view token);

// Removes the environment's entry; every failure, a missing entry included,
// is ignored.
void delete_token(Environment env);

// The vault that the token store uses: the Secret Service vault unless a
// test has put another one in place.
std::shared_ptr<platform::CredentialVault> token_vault();
// Puts `vault` in place for the whole process (null restores the Secret
// Service vault) and returns the one that was set before.
std::shared_ptr<platform::CredentialVault> set_credential_vault_for_testing(
    std::shared_ptr<platform::CredentialVault> vault);

}  // namespace tv
