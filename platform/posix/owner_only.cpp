/*
 * Removes group and other access, ignoring failure; folders keep the execute bit, needed to enter
 * them.
 */
#include "vextrel_platform/owner_only.h"

#include <sys/stat.h>

namespace vextrel {

void make_owner_only(const std::string& path, bool folder) noexcept {
  (void)::chmod(path.c_str(), folder ? 0700 : 0600);
}

}  // namespace vextrel
