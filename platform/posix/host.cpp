#include "vextrel_platform/host.h"

#include <unistd.h>

namespace vextrel {

std::string host_name() {
  char buf[256] = {};  // host names are at most 255 bytes
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace vextrel
