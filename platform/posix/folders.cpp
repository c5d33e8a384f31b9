// The home folder on POSIX systems; the configuration and videos folders are in linux/ and
// macos/.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "vextrel_platform/folders.h"

namespace vextrel {

// No value removes the variable; an empty string leaves it set but empty. The name is copied first
// because a string_view need not end in NUL.
void set_environment_value(std::string_view name, const std::optional<std::string>& value) {
  const std::string key(name);
  if (value)
    ::setenv(key.c_str(), value->c_str(), 1);
  else
    ::unsetenv(key.c_str());
}

// Returns a copy, since a later setenv may invalidate getenv's pointer.
std::optional<std::string> environment_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> account_home_dir() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A missing account entry gives 0 with a null `found`, hence both tests. The strings lie in
  // `buffer` and are copied out before it goes.
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

// An empty HOME counts as unset and falls back to the account's entry.
std::optional<std::string> user_home_dir(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return home;
  return account_home_dir();
}

}  // namespace vextrel
