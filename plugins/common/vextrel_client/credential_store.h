// The platform's credential store, behind one small interface.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vextrel {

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
};

// How long one read or write of the system's credential store may take. A
// keyring that waits on a prompt nobody answers, or a service that was
// activated but never comes up, is given up on after this: a read then finds
// no secret and a write is refused.
inline constexpr std::chrono::milliseconds CREDENTIAL_CALL_LIMIT{5000};

// The system's credential store when one is reachable right now (on Linux the
// Secret Service on the session bus), else nothing. Finding out is quick: no
// session bus means no store, without waiting on any time-out.
std::unique_ptr<CredentialStore> system_credential_store(
    std::chrono::milliseconds call_limit = CREDENTIAL_CALL_LIMIT);

}  // namespace vextrel
