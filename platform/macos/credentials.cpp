// macOS: no credential store yet; the token stays in the owner-only file.
#include "vextrel_platform/credentials.h"

namespace vextrel {

std::unique_ptr<CredentialStore> system_credential_store(std::chrono::milliseconds) {
  return nullptr;
}

}  // namespace vextrel
