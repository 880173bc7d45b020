// The token store on the real Windows Credential Manager (under Wine: the
// one of the test build's own Wine prefix). One test, since every step
// touches the same two entries.
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include "auth/token_store.h"
#include "util/text.h"

namespace tv {
namespace {

// Writes a raw secret as another writer might have left it.
void put_blob(const wchar_t* target, std::vector<std::uint8_t> blob) {
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = const_cast<wchar_t*>(target);
  c.UserName = const_cast<wchar_t*>(L"launcher-token");
  c.Persist = CRED_PERSIST_ENTERPRISE;
  c.CredentialBlobSize = static_cast<DWORD>(blob.size());
  c.CredentialBlob = blob.data();
  ASSERT_TRUE(CredWriteW(&c, 0));
}

TEST(TokenStoreWin32, TheCredentialManagerEntry) {
  const TokenStore store(platform::system_credential_vault(), std::nullopt);
  const wchar_t* production = L"launcher-token.Thornvale Launcher";
  store.delete_token(Environment::production);
  store.delete_token(Environment::staging);
  EXPECT_EQ(store.load_token(Environment::production), std::nullopt);

  // A token beyond the ANSI code page, with the trailing space it keeps.
  const std::string token = "tok-\xC3\xA9-\xF0\x9F\x98\x80 ";
  ASSERT_TRUE(store.save_token(Environment::production, token));
  EXPECT_EQ(store.load_token(Environment::production), token);
  EXPECT_EQ(store.load_token(Environment::staging), std::nullopt);

  // The entry's shape, as earlier launchers wrote it and later ones read it.
  PCREDENTIALW c = nullptr;
  ASSERT_TRUE(CredReadW(production, CRED_TYPE_GENERIC, 0, &c));
  EXPECT_EQ(std::wstring(c->UserName), L"launcher-token");
  EXPECT_EQ(c->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(c->AttributeCount, 0u);
  EXPECT_TRUE(c->TargetAlias == nullptr || *c->TargetAlias == L'\0');
  EXPECT_TRUE(c->Comment && *c->Comment);
  std::u16string units = *utf8_to_utf16(token);
  EXPECT_EQ(std::vector<std::uint8_t>(c->CredentialBlob, c->CredentialBlob + c->CredentialBlobSize),
            utf16_to_le_bytes(units));
  CredFree(c);

  // What does not decode reads as signed out.
  put_blob(production, {0x41, 0x00, 0x42});  // odd length
  EXPECT_EQ(store.load_token(Environment::production), std::nullopt);
  put_blob(production, {0x00, 0xD8, 0x41, 0x00});  // a lone high surrogate
  EXPECT_EQ(store.load_token(Environment::production), std::nullopt);
  put_blob(production, {});
  EXPECT_EQ(store.load_token(Environment::production), "");

  // 1,280 UTF-16 units fill the 2,560 bytes; one more is refused and the
  // entry stays as it was.
  ASSERT_TRUE(store.save_token(Environment::production, std::string(1280, 'x')));
  auto too_long = store.save_token(Environment::production, std::string(1281, 'y'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "save the sign-in to Windows Credential Manager");
  EXPECT_EQ(store.load_token(Environment::production), std::string(1280, 'x'));

  store.delete_token(Environment::production);
  EXPECT_EQ(store.load_token(Environment::production), std::nullopt);
  EXPECT_FALSE(CredReadW(production, CRED_TYPE_GENERIC, 0, &c));
  store.delete_token(Environment::production);  // a missing entry is no failure
}

}  // namespace
}  // namespace tv
