/*
 * Decides by whether Wine's registry key can be constructed, taking a thrown system error as a no.
 */
#include "support/wine.h"

#include <system_error>

#include "vextrel_platform/registry.h"

namespace vextrel::testing {

bool under_wine() {
  if (!has_user_registry()) return false;
  try {
    UserRegistryKey wine(R"(Software\Wine)");
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace vextrel::testing
