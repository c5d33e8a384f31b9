/*
 * Asks the dynamic linker which loaded file holds this very function; empty when it cannot tell.
 */
#include "vextrel_platform/module_file.h"

#include <dlfcn.h>

namespace vextrel {

std::filesystem::path this_module_file() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&this_module_file), &info) && info.dli_fname)
    return std::filesystem::path(info.dli_fname);
  return {};
}

}  // namespace vextrel
