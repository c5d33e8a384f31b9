/*
 * The base remove() throws, so a store that can delete has to override it.
 */
#include <stdexcept>

#include "vextrel_platform/credentials.h"

namespace vextrel {

bool CredentialStore::remove(const std::string&, const std::string&) {
  throw std::runtime_error("credential store: deleting is not supported");
}

}  // namespace vextrel
