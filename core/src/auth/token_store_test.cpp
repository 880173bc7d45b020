/*
 * Checks TokenStore and the entry-name helpers against an in-memory vault, with a real temporary
 * file wherever a token file is needed. The fixture gives each test a fresh MemoryCredentialVault
 * and a store without a token file. Tests that need a file build a second store over the same
 * vault, so the vault and the file can both be inspected after each call. Table-driven tests reset
 * the state before each case and name the case in the failure message. set_failure makes the
 * vault's calls fail until set_failure(std::nullopt) clears it, which shows that loading and
 * deleting swallow failures while saving reports them.
 */
#include "auth/token_store.h"

#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "util/text.h"

namespace tv {
namespace {

using platform::GenericCredential;
using platform::MemoryCredentialVault;
using tv::testing::ScopedEnv;
using tv::testing::TempDir;
using tv::testing::write_file;

// The targets are spelled out in full, so the tests check token_target_name's format instead of
// reusing it.
const std::string kProductionTarget = "launcher-token.Thornvale Launcher";
const std::string kStagingTarget = "launcher-token.Thornvale Launcher (staging)";

// Every test runs against its own in-memory vault and without a token file.
class TokenStoreTest : public ::testing::Test {
 protected:

  // Stores raw secret bytes as another writer might have left them.
  void put_secret(const std::string& target, std::vector<std::uint8_t> secret) {
    // Only the target and the secret are set; the other fields stay default, since load_token
    // reads nothing but the secret.
    ASSERT_TRUE(vault_->write(GenericCredential{.target_name = target, .secret = std::move(secret)}));
  }
  // Encodes the token as save_token does, UTF-16 little-endian, without going through the store.
  void put_token(const std::string& target, std::u16string_view token) {
    put_secret(target, utf16_to_le_bytes(token));
  }

  std::shared_ptr<MemoryCredentialVault> vault_ = std::make_shared<MemoryCredentialVault>();
  // Declared after vault_ because members are initialized in declaration order; the store shares
  // that vault, so an entry written through either one is seen by both.
  TokenStore store_{vault_, std::nullopt};
  TempDir dir_;
};

TEST_F(TokenStoreTest, EntryNamesPerEnvironment) {
  EXPECT_EQ(token_target_name(Environment::production), kProductionTarget);
  EXPECT_EQ(token_target_name(Environment::staging), kStagingTarget);
  EXPECT_EQ(token_service_name(Environment::staging), "Thornvale Launcher (staging)");
}

TEST_F(TokenStoreTest, SaveWritesTheEntryAsUtf16) {
  ASSERT_TRUE(store_.save_token(Environment::production, "tok\xE2\x82\xAC"));
  const auto entries = vault_->entries();
  const GenericCredential& e = entries.at(kProductionTarget);
  EXPECT_EQ(e.user_name, "launcher-token");
  EXPECT_EQ(e.service, "Thornvale Launcher");
  EXPECT_EQ(e.persistence, platform::CredentialPersistence::Enterprise);
  EXPECT_FALSE(e.comment.empty());
  // U+20AC arrives as the three UTF-8 bytes E2 82 AC and is stored as the single UTF-16 unit
  // 0x20AC, low byte first: AC 20.
  EXPECT_EQ(e.secret, (std::vector<std::uint8_t>{'t', 0, 'o', 0, 'k', 0, 0xAC, 0x20}));
  EXPECT_EQ(store_.load_token(Environment::production), "tok\xE2\x82\xAC");

  // Saving again under the same target replaces the entry instead of adding a second one.
  ASSERT_TRUE(store_.save_token(Environment::production, "second"));
  EXPECT_EQ(store_.load_token(Environment::production), "second");
  EXPECT_EQ(vault_->entries().size(), 1u);
}

TEST_F(TokenStoreTest, VaultSecretsAreReadExactlyOrNotAtAll) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> secret;  // none: no entry
    std::optional<std::string> token;
  };
  // 'NUL' decodes to 'a' followed by U+0000, which is a control character; 'odd length' leaves
  // half a unit; both surrogate cases decode to text with no UTF-8 form.
  const Case cases[] = {
      {"no entry", std::nullopt, std::nullopt},
      {"trailing space kept", utf16_to_le_bytes(u"abc "), "abc "},
      {"leading space kept", utf16_to_le_bytes(u" abc"), " abc"},
      // A token goes into the Authorization header: no control character.
      {"line break", utf16_to_le_bytes(u"\nabc"), std::nullopt},
      {"header injection", utf16_to_le_bytes(u"abc\r\nX-Injected: 1"), std::nullopt},
      {"NUL", std::vector<std::uint8_t>{'a', 0, 0, 0}, std::nullopt},
      {"DEL", utf16_to_le_bytes(u"abc\u007f"), std::nullopt},
      {"empty secret is an empty token", std::vector<std::uint8_t>{}, ""},
      {"astral plane", utf16_to_le_bytes(u"a\U0001F600"), "a\xF0\x9F\x98\x80"},
      {"odd length", std::vector<std::uint8_t>{'a', 0, 'b'}, std::nullopt},
      {"unpaired surrogate", std::vector<std::uint8_t>{'a', 0, 0x00, 0xD8}, std::nullopt},
      {"lone low surrogate", std::vector<std::uint8_t>{0x00, 0xDC, 'a', 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    (void)vault_->remove(kProductionTarget);
    // Each case starts with no entry, because of the remove just above; a case without a secret
    // therefore tests the missing entry.
    if (c.secret) put_secret(kProductionTarget, *c.secret);
    EXPECT_EQ(store_.load_token(Environment::production), c.token) << c.name;
  }
}

TEST_F(TokenStoreTest, AnUnreadableVaultReadsAsSignedOut) {
  put_token(kProductionTarget, u"abc");
  // A failing vault gives the same none as a missing entry, so a caller cannot tell an outage from
  // a signed-out account.
  vault_->set_failure(Error("the vault is unavailable"));
  EXPECT_EQ(store_.load_token(Environment::production), std::nullopt);
}

TEST_F(TokenStoreTest, TokenFileIsTrimmedAndReplacesTheVault) {
  put_token(kProductionTarget, u"from-vault");
  auto file = dir_ / "token.txt";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: the file is missing
    std::optional<std::string> token;
  };
  // 'Unicode white space' wraps tok in U+3000 and U+00A0 before it and U+2029 after it, and all
  // three are trimmed. In 'tab inside' the tab is not at an end, so it is not trimmed, and as a
  // control character it turns the token into none.
  const Case cases[] = {
      {"token and a line break", "file-token\n", "file-token"},
      {"white space around", " \t\r\nfile token\r\n ", "file token"},
      {"line break inside", "file\r\nX-Injected: 1\n", std::nullopt},
      {"tab inside", "file\ttoken", std::nullopt},
      {"Unicode white space", "\xE3\x80\x80\xC2\xA0tok\xE2\x80\xA9", "tok"},
      {"only white space", "  \n\r\n ", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", "tok\xFF\n", std::nullopt},
      {"missing file", std::nullopt, std::nullopt},
  };
  // One store with the file serves every case. The vault keeps 'from-vault' throughout, so any
  // case that fell back to the vault would return it.
  TokenStore with_file(vault_, file);
  for (const auto& c : cases) {
    std::error_code ec;
    // The error_code form keeps a missing file from throwing on the first case.
    std::filesystem::remove(file, ec);
    if (c.content) write_file(file, *c.content);
    EXPECT_EQ(with_file.load_token(Environment::production), c.token) << c.name;
  }
  // A folder cannot be read as a file: no token, no fallback either.
  EXPECT_EQ(TokenStore(vault_, dir_.path()).load_token(Environment::production), std::nullopt);
}

// Runs without the fixture, since it needs no vault; each ScopedEnv sets the variable, or with
// nullopt unsets it.
TEST(TokenFile, NamedByTheVariableWhenItIsUnicode) {
  {
    ScopedEnv env("THORNVALE_TOKEN_FILE", "/tmp/token");
    EXPECT_EQ(token_file_from_environment(), std::filesystem::path("/tmp/token"));
  }
#ifndef _WIN32
  // Windows variables are UTF-16 text; bytes that are no UTF-8 exist only here.
  {
    ScopedEnv env("THORNVALE_TOKEN_FILE", "/tmp/token\xFF");
    EXPECT_EQ(token_file_from_environment(), std::nullopt);
  }
#endif
  ScopedEnv unset("THORNVALE_TOKEN_FILE", std::nullopt);
  EXPECT_EQ(token_file_from_environment(), std::nullopt);
}

TEST_F(TokenStoreTest, SavingIgnoresTheTokenFileAndNeverWritesIt) {
  auto file = dir_ / "token.txt";
  write_file(file, "file-token\n");
  TokenStore with_file(vault_, file);
  // With a token file, saving still goes to the vault, while loading keeps reading the file; so
  // the token just saved is not the one load returns.
  ASSERT_TRUE(with_file.save_token(Environment::production, "new-token"));
  EXPECT_EQ(utf16_to_utf8(*utf16_from_le_bytes(vault_->entries().at(kProductionTarget).secret)),
            "new-token");
  EXPECT_EQ(tv::testing::read_file(file), "file-token\n");
  EXPECT_EQ(with_file.load_token(Environment::production), "file-token");
  // Deleting also acts only on the vault: the file keeps its content and the vault ends up empty.
  with_file.delete_token(Environment::production);
  EXPECT_EQ(tv::testing::read_file(file), "file-token\n");
  EXPECT_TRUE(vault_->entries().empty());
}

// Each environment has its own target, so saving or deleting one leaves the other's token
// unchanged.
TEST_F(TokenStoreTest, EnvironmentsHaveSeparateEntries) {
  ASSERT_TRUE(store_.save_token(Environment::production, "prod"));
  ASSERT_TRUE(store_.save_token(Environment::staging, "stage"));
  EXPECT_EQ(store_.load_token(Environment::production), "prod");
  EXPECT_EQ(store_.load_token(Environment::staging), "stage");
  EXPECT_EQ(vault_->entries().at(kStagingTarget).service, "Thornvale Launcher (staging)");
  store_.delete_token(Environment::staging);
  EXPECT_EQ(store_.load_token(Environment::staging), std::nullopt);
  EXPECT_EQ(store_.load_token(Environment::production), "prod");
}

TEST_F(TokenStoreTest, DeleteIgnoresEveryFailure) {
  store_.delete_token(Environment::production);  // no entry
  put_token(kProductionTarget, u"abc");
  // With the vault failing, delete has nothing to report. Once the failure is cleared the entry is
  // still there, so the removal did not happen.
  vault_->set_failure(Error("access denied"));
  store_.delete_token(Environment::production);
  vault_->set_failure(std::nullopt);
  EXPECT_EQ(store_.load_token(Environment::production), "abc");
}

TEST_F(TokenStoreTest, SaveErrorsCarryTheContext) {
  // 1,280 UTF-16 units fill the 2,560 bytes exactly; one more is refused.
  ASSERT_TRUE(store_.save_token(Environment::production, std::string(1280, 'a')));
  auto too_long = store_.save_token(Environment::production, std::string(1281, 'b'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "save the sign-in to Windows Credential Manager");
  // The chain holds the save context and, under it, the vault's own error.
  ASSERT_EQ(too_long.error().chain().size(), 2u);
  // The refused save left the earlier 1,280-character entry in place.
  EXPECT_EQ(store_.load_token(Environment::production), std::string(1280, 'a'));

  // The limit counts UTF-16 units: 640 astral characters are 1,280 units.
  std::string astral;
  // U+1F600 is four UTF-8 bytes and a surrogate pair of two UTF-16 units, so 640 of them reach
  // 1,280 units, 2,560 bytes; one more 'x' makes 1,281 units.
  for (int i = 0; i < 640; ++i) astral += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(store_.save_token(Environment::production, astral));
  EXPECT_FALSE(store_.save_token(Environment::production, astral + "x"));

  vault_->set_failure(Error("access denied"));
  auto failed = store_.save_token(Environment::staging, "t");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(),
            (std::vector<std::string>{"save the sign-in to Windows Credential Manager", "access denied"}));

  vault_->set_failure(std::nullopt);
  // 0xC0 is never valid in UTF-8, so the conversion fails before the vault is written, and the
  // error still carries the save context.
  auto not_text = store_.save_token(Environment::staging, "bad\xC0");
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().message(), "save the sign-in to Windows Credential Manager");
}

}  // namespace
}  // namespace tv
