// Unix systems have no registry.
#include <stdexcept>

#include "vextrel_platform/registry.h"

namespace vextrel {
namespace {

// Being noreturn lets the members below that return values end in this call without a return
// statement.
[[noreturn]] void no_registry() {
  throw std::runtime_error("the Windows registry is not available on this system");
}

}  // namespace

bool has_user_registry() { return false; }

// Throws every time, so no key object is ever completed and the other members exist to satisfy the
// linker.
UserRegistryKey::UserRegistryKey(const std::string&) { no_registry(); }
UserRegistryKey::~UserRegistryKey() = default;
void UserRegistryKey::set_string(const std::string&, const std::string&) { no_registry(); }
std::optional<std::string> UserRegistryKey::get_string(const std::string&) const {
  no_registry();
}
bool UserRegistryKey::delete_value(const std::string&) { no_registry(); }

}  // namespace vextrel
