#include "platform/credential_vault.h"

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

namespace tv::platform {
namespace {

GenericCredential entry(std::string target, std::vector<std::uint8_t> secret) {
  return GenericCredential{
      .target_name = std::move(target),
      .user_name = "user",
      .service = "service",
      .comment = "written by a test",
      .persistence = CredentialPersistence::Enterprise,
      .secret = std::move(secret),
  };
}

// The contract every backend keeps. `stored` maps a written entry to what
// the backend reads back (the Credential Manager keeps no service of its own).
void check_vault_contract(CredentialVault& vault, const std::string& target,
                          GenericCredential (*stored)(GenericCredential) = [](GenericCredential c) { return c; }) {
  auto none = vault.read(target);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);

  // Odd lengths and zero bytes are stored as they are.
  auto first = entry(target, {0x00, 0x41, 0x00});
  ASSERT_TRUE(vault.write(first));
  auto read = vault.read(target);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, stored(first));

  // Replacing by target, also under another user name.
  auto second = entry(target, std::vector<std::uint8_t>(kMaxCredentialSecretSize, 0x5A));
  second.user_name = "other user";
  ASSERT_TRUE(vault.write(second));
  read = vault.read(target);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, stored(second));

  // One byte too many is refused and the entry stays.
  auto too_long = vault.write(entry(target, std::vector<std::uint8_t>(kMaxCredentialSecretSize + 1, 1)));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "the secret is 2561 bytes long, more than the limit of 2560 bytes");
  read = vault.read(target);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->secret, second.secret);

  // An empty secret is an entry, not an absence.
  ASSERT_TRUE(vault.write(entry(target, {})));
  read = vault.read(target);
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE((*read)->secret.empty());

  ASSERT_TRUE(vault.remove(target));
  read = vault.read(target);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::nullopt);
  EXPECT_FALSE(vault.remove(target));
}

TEST(MemoryCredentialVault, KeepsTheVaultContract) {
  MemoryCredentialVault vault;
  check_vault_contract(vault, "tv-test.memory");
}

TEST(MemoryCredentialVault, InjectedFailures) {
  MemoryCredentialVault vault;
  ASSERT_TRUE(vault.write(entry("t", {1, 2})));
  vault.set_failure(Error("the vault is unavailable"));
  EXPECT_EQ(vault.read("t").error().message(), "the vault is unavailable");
  EXPECT_FALSE(vault.write(entry("t", {3})));
  EXPECT_FALSE(vault.remove("t"));
  vault.set_failure(std::nullopt);
  EXPECT_EQ(vault.entries().at("t").secret, (std::vector<std::uint8_t>{1, 2}));
}

#ifdef _WIN32
// Runs against the Credential Manager of the user (under Wine: of the test
// build's own Wine prefix).
TEST(CredentialManagerVault, KeepsTheVaultContract) {
  std::random_device rd;
  auto vault = system_credential_vault();
  check_vault_contract(*vault, "user.tv-test " + std::to_string(rd()), [](GenericCredential c) {
    // The service is what follows the user name and a dot in the target.
    std::string prefix = c.user_name + ".";
    c.service = c.target_name.starts_with(prefix) ? c.target_name.substr(prefix.size()) : "";
    return c;
  });
}
#else
// Runs against the Secret Service of the session bus; scripts/with-keyring
// provides a private one (and sets TV_IN_KEYRING, which turns a missing
// service into a failure instead of a skip).
TEST(SecretServiceVault, KeepsTheVaultContractOnTheSessionBus) {
  const bool required = std::getenv("TV_IN_KEYRING") && std::string(std::getenv("TV_IN_KEYRING")) == "1";
  if (!required && !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "no session bus, so no Secret Service: run this test inside scripts/with-keyring";

  // A target of its own, so that a run on a desktop keyring touches nothing else.
  std::random_device rd;
  std::string target = "tv-test." + std::to_string(rd()) + "." + std::to_string(rd());
  auto vault = secret_service_vault();
  auto probe = vault->read(target);
  if (!probe && !required)
    GTEST_SKIP() << "no Secret Service on the session bus (" << probe.error().message()
                 << "): run this test inside scripts/with-keyring";
  ASSERT_TRUE(probe) << probe.error().message();

  check_vault_contract(*vault, target);

  // Entries are told apart by their target.
  std::string other = target + ".other";
  ASSERT_TRUE(vault->write(entry(target, {1})));
  ASSERT_TRUE(vault->write(entry(other, {2})));
  EXPECT_EQ((*vault->read(target))->secret, std::vector<std::uint8_t>{1});
  EXPECT_EQ((*vault->read(other))->secret, std::vector<std::uint8_t>{2});
  EXPECT_TRUE(vault->remove(target));
  EXPECT_TRUE(vault->remove(other));
}
#endif

}  // namespace
}  // namespace tv::platform
