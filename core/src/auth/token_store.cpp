#include "auth/token_store.h"

#include <mutex>

#include <fmt/format.h>

#include "app/build_config.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"

namespace tv {

namespace {

constexpr const char* kSaveContext = "save the sign-in to Windows Credential Manager";

std::mutex g_vault_mu;
std::shared_ptr<platform::CredentialVault> g_vault_override;

// Far above any token the server hands out; a larger file is not a token
// file and is not read.
constexpr std::uint64_t kMaxTokenFileBytes = 64 * 1024;

std::optional<std::string> load_token_file(const std::string& path) {
  auto bytes = platform::read_whole_file(platform::path_from_utf8(path), kMaxTokenFileBytes);
  if (!bytes || !platform::is_valid_utf8(*bytes)) return std::nullopt;
  std::string_view token = platform::trim_unicode_white_space(*bytes);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

}  // namespace

std::string token_service_name(Environment env) {
  return env == Environment::staging ? "Thornvale Launcher (staging)" : "Thornvale Launcher";
}

std::string token_target_name(Environment env) {
  return fmt::format("{}.{}", kTokenUserName, token_service_name(env));
}

std::shared_ptr<platform::CredentialVault> token_vault() {
  std::lock_guard lock(g_vault_mu);
  if (g_vault_override) return g_vault_override;
  return platform::secret_service_vault();
}

std::shared_ptr<platform::CredentialVault> set_credential_vault_for_testing(
    std::shared_ptr<platform::CredentialVault> vault) {
  std::lock_guard lock(g_vault_mu);
  std::swap(g_vault_override, vault);
  return vault;
}

std::optional<std::string> load_token(Environment env) {
  // A token file replaces the vault entirely, also when it gives nothing.
  if (auto path = platform::env_var("THORNVALE_TOKEN_FILE")) return load_token_file(*path);

  auto entry = token_vault()->read(token_target_name(env));
  if (!entry || !*entry) return std::nullopt;
  auto units = platform::utf16_from_le_bytes((*entry)->secret);
  if (!units) return std::nullopt;
  return platform::utf16_to_utf8(*units);
}

Result<void> save_token(Environment env, std::string_view token) {
  auto units = platform::utf8_to_utf16(token);
  if (!units) return fail(Error("the token is not valid UTF-8").context(kSaveContext));
  platform::GenericCredential entry{
      .target_name = token_target_name(env),
      .user_name = std::string(kTokenUserName),
      .service = token_service_name(env),
      .comment = fmt::format("Thornvale launcher core {}", build::kVersion),
      .persistence = platform::CredentialPersistence::Enterprise,
      .secret = platform::utf16_to_le_bytes(*units),
  };
  if (auto r = token_vault()->write(entry); !r) return fail(std::move(r.error()).context(kSaveContext));
  return {};
}

void delete_token(Environment env) { (void)token_vault()->remove(token_target_name(env)); }

}  // namespace tv
