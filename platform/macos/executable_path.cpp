/*
 * Asks dyld for the length of the path with a null buffer, fetches the path into a buffer of that
 * size and resolves its links.
 */
#include <mach-o/dyld.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "vextrel_platform/system_info.h"

namespace vextrel {

std::filesystem::path executable_path() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0)
    throw std::runtime_error("cannot find the program's path");
  // c_str() ends the path at its NUL, which the reported size includes.
  return std::filesystem::canonical(buffer.c_str());
}

}  // namespace vextrel
