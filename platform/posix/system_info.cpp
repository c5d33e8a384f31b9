/*
 * Reports the kernel's name in lower case, so "Darwin" becomes "darwin", with "unix" as the
 * fallback.
 */
#include <sys/utsname.h>

#include <cctype>

#include "vextrel_platform/system_info.h"

namespace vextrel {

std::string system_name() {
  utsname about{};
  if (::uname(&about) != 0 || !about.sysname[0]) return "unix";
  std::string name = about.sysname;  // "Linux", "Darwin", "FreeBSD", ...
  // The unsigned char cast keeps negative char values out of tolower, where they are undefined.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace vextrel
