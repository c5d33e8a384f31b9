// The configuration and videos folders of macOS.
#include "vextrel_platform/folders.h"
#include "vextrel_platform/path_text.h"

namespace vextrel {

std::string config_base_dir(const EnvLookup& env) {
  return path_utf8(utf8_path(user_home_dir(env).value_or(".")) / "Library" / "Application Support");
}

std::string videos_dir(const EnvLookup& env) {
  return path_utf8(utf8_path(user_home_dir(env).value_or(".")) / "Videos");
}

}  // namespace vextrel
