// Under Wine or on Windows itself: Wine's own key in the per-user registry tells.
#include <system_error>

#include "support/wine.h"
#include "win32/registry.h"

namespace vextrel::testing {

bool under_wine() {
  try {
    UserRegistryKey wine(R"(Software\Wine)");
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace vextrel::testing
