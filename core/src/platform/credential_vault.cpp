/*
 * The base class checks the size limit in write, and each backend supplies only read, remove and
 * store. The in-memory vault guards its map and an optional injected error with one mutex, which
 * every call takes.
 */
#include "platform/credential_vault.h"

namespace tv::platform {

Result<void> CredentialVault::write(const GenericCredential& credential) {
  // The check runs before store, so no backend ever sees a secret of 2,561 bytes or more.
  if (credential.secret.size() > kMaxCredentialSecretSize)
    return failf("the secret is {} bytes long, more than the limit of {} bytes", credential.secret.size(),
                 kMaxCredentialSecretSize);
  return store(credential);
}

Result<std::optional<GenericCredential>> MemoryCredentialVault::read(std::string_view target_name) {
  std::lock_guard lock(mu_);
  // Once set_failure is given an error, every read, remove and store returns that error before it
  // touches entries_.
  if (failure_) return fail(*failure_);
  auto it = entries_.find(target_name);
  if (it == entries_.end()) return std::optional<GenericCredential>();
  return it->second;
}

Result<void> MemoryCredentialVault::remove(std::string_view target_name) {
  std::lock_guard lock(mu_);
  if (failure_) return fail(*failure_);
  auto it = entries_.find(target_name);
  // Removing a missing entry is an error, matching the system stores.
  if (it == entries_.end()) return fail("element not found");
  entries_.erase(it);
  return {};
}

Result<void> MemoryCredentialVault::store(const GenericCredential& credential) {
  std::lock_guard lock(mu_);
  if (failure_) return fail(*failure_);
  entries_.insert_or_assign(credential.target_name, credential);
  return {};
}

void MemoryCredentialVault::set_failure(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  failure_ = std::move(error);
}

// Returns a copy taken under the lock, so the caller can read it without holding mu_.
std::map<std::string, GenericCredential, std::less<>> MemoryCredentialVault::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

}  // namespace tv::platform
