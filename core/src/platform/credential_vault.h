// The system's store of generic credentials: entries keyed by a target name,
// each holding a user name, a comment and a secret of at most 2,560 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tv::platform {

inline constexpr std::size_t kMaxCredentialSecretSize = 2560;

enum class CredentialPersistence {
  Session,       // gone at the end of the login session
  LocalMachine,  // kept on this machine
  Enterprise,    // kept, and may roam with the user's profile
};

struct GenericCredential {
  std::string target_name;  // the entry's key
  std::string user_name;
  std::string service;  // what the entry belongs to; the target name ends with it
  std::string comment;  // informational only
  CredentialPersistence persistence = CredentialPersistence::Enterprise;
  std::vector<std::uint8_t> secret;

  bool operator==(const GenericCredential&) const = default;
};

class CredentialVault {
 public:
  virtual ~CredentialVault() = default;

  // The entry with this target name; none when there is no such entry.
  virtual Result<std::optional<GenericCredential>> read(std::string_view target_name) = 0;

  // Creates the entry, or replaces the one with the same target name. A
  // secret above kMaxCredentialSecretSize is refused before anything is
  // stored.
  Result<void> write(const GenericCredential& credential);

  // Removes the entry; a missing entry is an error, as with the system's
  // own store.
  virtual Result<void> remove(std::string_view target_name) = 0;

 private:
  virtual Result<void> store(const GenericCredential& credential) = 0;
};

#ifndef _WIN32
// The current user's vault on the Secret Service of the session bus: items
// in the default collection (the session collection for Session
// persistence) with the attributes target, type ("generic"), user and
// service, the secret's bytes as the item's secret and the comment as its
// label. Entries are found by target and type alone. Safe to share between
// threads.
std::shared_ptr<CredentialVault> secret_service_vault();
#endif

// The current user's vault of the operating system: the Windows Credential
// Manager (generic credentials; the service is read back from the target
// name), or on Linux the Secret Service vault above. Safe to share between
// threads.
std::shared_ptr<CredentialVault> system_credential_vault();

// A vault held in memory, for tests. Thread-safe.
class MemoryCredentialVault final : public CredentialVault {
 public:
  Result<std::optional<GenericCredential>> read(std::string_view target_name) override;
  Result<void> remove(std::string_view target_name) override;

  // From now on every operation fails with this error (none: work again).
  void set_failure(std::optional<Error> error);
  std::map<std::string, GenericCredential, std::less<>> entries() const;

 private:
  Result<void> store(const GenericCredential& credential) override;

  mutable std::mutex mu_;
  std::map<std::string, GenericCredential, std::less<>> entries_;
  std::optional<Error> failure_;
};

}  // namespace tv::platform
