#include "vextrel_platform/system_info.h"

namespace vextrel {

std::filesystem::path executable_path() { return std::filesystem::read_symlink("/proc/self/exe"); }

}  // namespace vextrel
