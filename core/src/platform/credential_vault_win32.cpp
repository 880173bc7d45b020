// The credential vault on the Windows Credential Manager: generic
// credentials of the current user.
#include "platform/credential_vault.h"
#include "platform/win32.h"

#include <wincred.h>

namespace tv::platform {

namespace {

using win32::error_from;
using win32::last_error;
using win32::narrow;
using win32::widen;

// Enterprise, and any value outside the switch, falls to CRED_PERSIST_ENTERPRISE.
DWORD persist_of(CredentialPersistence p) {
  switch (p) {
    case CredentialPersistence::Session: return CRED_PERSIST_SESSION;
    case CredentialPersistence::LocalMachine: return CRED_PERSIST_LOCAL_MACHINE;
    case CredentialPersistence::Enterprise: break;
  }
  return CRED_PERSIST_ENTERPRISE;
}

// Any stored value other than session or local machine reads back as Enterprise.
CredentialPersistence persistence_of(DWORD p) {
  if (p == CRED_PERSIST_SESSION) return CredentialPersistence::Session;
  if (p == CRED_PERSIST_LOCAL_MACHINE) return CredentialPersistence::LocalMachine;
  return CredentialPersistence::Enterprise;
}

// When widen rejects the text, the error names the field that held it, for example "the
// credential's comment is not valid UTF-8".
Result<std::wstring> wide(std::string_view text, std::string_view what) {
  auto w = widen(text);
  if (!w) return failf("the credential's {} is not valid UTF-8", what);
  return *w;
}

class CredentialManagerVault final : public CredentialVault {
 public:
  Result<std::optional<GenericCredential>> read(std::string_view target_name) override {
    TV_ASSIGN(std::wstring target, wide(target_name, "target name"));
    PCREDENTIALW raw = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
      // An absent entry is an empty optional, not an error, as the read contract requires. Any
      // other failure is reported.
      if (GetLastError() == ERROR_NOT_FOUND) return std::optional<GenericCredential>();
      return last_error();
    }
    // CredFree releases the buffer from CredReadW on every return below.
    std::unique_ptr<CREDENTIALW, decltype(&CredFree)> cred(raw, &CredFree);
    // A null field, or one that does not narrow, reads back as an empty string.
    auto text = [](const wchar_t* w) { return w ? narrow(w).value_or(std::string()) : std::string(); };

    GenericCredential c;
    c.target_name = std::string(target_name);
    c.user_name = text(cred->UserName);
    // The Credential Manager has no field for the service: by the entry's
    // convention the target name is the user name, a dot and the service.
    if (c.target_name.size() > c.user_name.size() && c.target_name.starts_with(c.user_name) &&
        c.target_name[c.user_name.size()] == '.')
      c.service = c.target_name.substr(c.user_name.size() + 1);
    c.comment = text(cred->Comment);
    c.persistence = persistence_of(cred->Persist);
    // The blob is copied byte for byte, so zero bytes and odd lengths survive, and a size of zero
    // gives an empty secret.
    c.secret.assign(cred->CredentialBlob, cred->CredentialBlob + cred->CredentialBlobSize);
    return c;
  }

  Result<void> remove(std::string_view target_name) override {
    TV_ASSIGN(std::wstring target, wide(target_name, "target name"));
    // A missing entry makes CredDeleteW fail, and that failure is returned as the error.
    if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return last_error();
    return {};
  }

 private:
  Result<void> store(const GenericCredential& c) override {
    TV_ASSIGN(std::wstring target, wide(c.target_name, "target name"));
    TV_ASSIGN(std::wstring user, wide(c.user_name, "user name"));
    TV_ASSIGN(std::wstring comment, wide(c.comment, "comment"));
    wchar_t empty_alias[] = L"";
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.Comment = comment.data();
    // write has already capped the secret at 2,560 bytes, so the DWORD cast cannot overflow.
    cred.CredentialBlobSize = static_cast<DWORD>(c.secret.size());
    cred.CredentialBlob = const_cast<LPBYTE>(c.secret.data());
    cred.Persist = persist_of(c.persistence);
    // The empty alias is given as a writable array because the field of CREDENTIALW is a non-const
    // pointer.
    cred.TargetAlias = empty_alias;
    cred.UserName = user.data();
    // Replaces an entry of the same target name and type.
    if (!CredWriteW(&cred, 0)) return last_error();
    return {};
  }
};

}  // namespace

// The function-local static is built once, even when first called from several threads, and every
// caller shares that one vault.
std::shared_ptr<CredentialVault> system_credential_vault() {
  static const auto vault = std::make_shared<CredentialManagerVault>();
  return vault;
}

}  // namespace tv::platform
