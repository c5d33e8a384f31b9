// The system's credential store, behind one small interface: the freedesktop Secret Service
// (libsecret) on Linux, the Credential Manager on Windows; none on macOS yet.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vextrel {

// Secrets kept under a (service, account) pair. Text is UTF-8. A store may be used from any
// thread, one call at a time.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret stored for (service, account); nothing when there is none.
  // Throws std::runtime_error when the store cannot be read.
  virtual std::optional<std::string> get(const std::string& service,
                                         const std::string& account) = 0;
  // Stores the secret; throws std::runtime_error when the store refuses it.
  virtual void set(const std::string& service, const std::string& account,
                   const std::string& secret) = 0;
  // Deletes the secret for (service, account); false when there was none. Throws
  // std::runtime_error when the store refuses (the default: a store that cannot delete).
  virtual bool remove(const std::string& service, const std::string& account);
};

// How long one read or write of the system's credential store may take. A
// keyring that waits on a prompt nobody answers, or a service that was
// activated but never comes up, is given up on after this: a read then finds
// no secret and a write is refused.
inline constexpr std::chrono::milliseconds CREDENTIAL_CALL_LIMIT{5000};

// The system's credential store when one is reachable right now, else nothing. Finding out
// is quick: on Linux no session bus means no store, without waiting on any time-out.
//   Linux: the Secret Service on the session bus; every call is given up on after
//     `call_limit` (it may wait on an unlock prompt).
//   Windows: the user's Credential Manager (generic credentials, target name
//     "<service>/<account>", kept on this computer only); its calls do not wait on the user,
//     so `call_limit` does not apply. A secret holds at most 2560 bytes.
//   macOS: nothing yet (tokens stay in the owner-only file).
std::unique_ptr<CredentialStore> system_credential_store(
    std::chrono::milliseconds call_limit = CREDENTIAL_CALL_LIMIT);

}  // namespace vextrel
