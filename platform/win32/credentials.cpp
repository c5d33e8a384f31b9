// Windows: the user's Credential Manager, generic credentials.
#include "vextrel_platform/credentials.h"

#include <windows.h>
#include <wincred.h>

#include <stdexcept>
#include <system_error>

#include "vextrel_platform/utf16_win32.h"

namespace vextrel {
namespace {

// Keeps each secret as one credential whose target name joins service and account, so "mail" and
// "ann" give "mail/ann". Reading, storing and deleting all build the name here and so meet the
// same entry. A missing entry is an ordinary result, nullopt or false; other system errors are
// thrown through fail().
std::wstring target_name(const std::string& service, const std::string& account) {
  return utf16::widen(service + "/" + account);
}

// Takes the thread's last error before building any text, since that work could overwrite it; call
// it straight after the failed call.
[[noreturn]] void fail(const std::string& what) {
  const DWORD code = ::GetLastError();
  throw std::runtime_error("credential store: " + what + ": " +
                           std::system_category().message(static_cast<int>(code)));
}

class CredentialManagerStore final : public CredentialStore {
 public:
  std::optional<std::string> get(const std::string& service, const std::string& account) override {
    PCREDENTIALW found = nullptr;
    if (!::CredReadW(target_name(service, account).c_str(), CRED_TYPE_GENERIC, 0, &found)) {
      if (::GetLastError() == ERROR_NOT_FOUND) return std::nullopt;
      fail("cannot read the secret");
    }
    // The blob is counted, not zero-terminated, so its size is passed along. The copy must come
    // before the system's buffer is wiped and freed.
    std::string secret(reinterpret_cast<const char*>(found->CredentialBlob),
                       found->CredentialBlobSize);
    ::SecureZeroMemory(found->CredentialBlob, found->CredentialBlobSize);
    ::CredFree(found);
    return secret;
  }

  void set(const std::string& service, const std::string& account,
           const std::string& secret) override {
    if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE)
      throw std::runtime_error("credential store: the secret is too long");
    // The credential holds bare pointers into these three strings, so they must live until
    // CredWriteW returns.
    std::wstring target = target_name(service, account);
    std::wstring user = utf16::widen(account);
    std::wstring comment = utf16::widen(service);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.Comment = comment.data();
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
    credential.CredentialBlob =
        reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));  // read only
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    // An existing credential with the same target and type is overwritten, so storing twice keeps
    // the later secret.
    if (!::CredWriteW(&credential, 0)) fail("cannot store the secret");
  }

  bool remove(const std::string& service, const std::string& account) override {
    if (::CredDeleteW(target_name(service, account).c_str(), CRED_TYPE_GENERIC, 0)) return true;
    if (::GetLastError() == ERROR_NOT_FOUND) return false;
    fail("cannot delete the secret");
  }
};

}  // namespace

std::unique_ptr<CredentialStore> system_credential_store(std::chrono::milliseconds) {
  return std::make_unique<CredentialManagerStore>();
}

}  // namespace vextrel
