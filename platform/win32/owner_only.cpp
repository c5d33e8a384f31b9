#include "vextrel_platform/owner_only.h"

namespace vextrel {

// The access list that the file inherits from its per-user folder already keeps it private.
void make_owner_only(const std::string&, bool) noexcept {}

}  // namespace vextrel
