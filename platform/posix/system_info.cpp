/*
 * Gives the lower-cased system name and the real user's login name, falling back to substitutes
 * instead of reporting errors.
 */
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "vextrel_platform/system_info.h"

namespace vextrel {

std::string system_name() {
  utsname about{};
  if (::uname(&about) != 0 || !about.sysname[0]) return "unix";
  std::string name = about.sysname;  // "Linux", "Darwin", "FreeBSD", ...
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::string user_login_name() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // The entry's strings live in `buffer`, and the return copies the name out. An entry over 16384
  // bytes gives ERANGE and falls through to USER.
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name && *found->pw_name)
    return found->pw_name;
  if (const char* user = std::getenv("USER")) return user;
  return "";
}

}  // namespace vextrel
