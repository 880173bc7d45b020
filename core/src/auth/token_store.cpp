#include "auth/token_store.h"

#include <fmt/core.h>

#include "config/build_config.h"
#include "platform/files.h"
#include "platform/system.h"
#include "util/text.h"

namespace tv {

namespace {

constexpr const char* kSaveContext = "save the sign-in to Windows Credential Manager";

// Far above any token the server hands out; a larger file is not a token
// file and is not read.
constexpr std::uint64_t kMaxTokenFileBytes = 64 * 1024;

std::optional<std::string> load_token_file(const std::filesystem::path& path) {
  auto bytes = platform::read_whole_file(path, kMaxTokenFileBytes);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  std::string_view token = trim_unicode_white_space(*bytes);
  if (token.empty() || has_control_character(token)) return std::nullopt;
  return std::string(token);
}

}  // namespace

std::string token_service_name(Environment env) {
  return env == Environment::staging ? "Thornvale Launcher (staging)" : "Thornvale Launcher";
}

std::string token_target_name(Environment env) {
  return fmt::format("{}.{}", kTokenUserName, token_service_name(env));
}

std::optional<std::filesystem::path> token_file_from_environment() {
  if (auto path = platform::env_var("THORNVALE_TOKEN_FILE")) return platform::path_from_utf8(*path);
  return std::nullopt;
}

TokenStore::TokenStore(std::shared_ptr<platform::CredentialVault> vault,
                       std::optional<std::filesystem::path> token_file)
    : vault_(std::move(vault)), token_file_(std::move(token_file)) {}

std::optional<std::string> TokenStore::load_token(Environment env) const {
  // A token file replaces the vault entirely, also when it gives nothing.
  if (token_file_) return load_token_file(*token_file_);

  auto entry = vault_->read(token_target_name(env));
  if (!entry || !*entry) return std::nullopt;
  auto units = utf16_from_le_bytes((*entry)->secret);
  if (!units) return std::nullopt;
  auto token = utf16_to_utf8(*units);
  // A token goes into the Authorization header of every request, where a CR
  // or LF would add headers of its own.
  if (!token || has_control_character(*token)) return std::nullopt;
  return token;
}

Result<void> TokenStore::save_token(Environment env, std::string_view token) const {
  auto units = utf8_to_utf16(token);
  if (!units) return fail(Error("the token is not valid UTF-8").context(kSaveContext));
  platform::GenericCredential entry{
      .target_name = token_target_name(env),
      .user_name = std::string(kTokenUserName),
      .service = token_service_name(env),
      .comment = fmt::format("Thornvale launcher core {}", build::kVersion),
      .persistence = platform::CredentialPersistence::Enterprise,
      .secret = utf16_to_le_bytes(*units),
  };
  if (auto r = vault_->write(entry); !r) return fail(std::move(r.error()).context(kSaveContext));
  return {};
}

void TokenStore::delete_token(Environment env) const { (void)vault_->remove(token_target_name(env)); }

}  // namespace tv
