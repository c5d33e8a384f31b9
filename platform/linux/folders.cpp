// The configuration and videos folders of Linux and the other X11 desktops.
#include "vextrel_platform/folders.h"
#include "vextrel_platform/path_text.h"

namespace vextrel {

std::string config_base_dir(const EnvLookup& env) {
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return *xdg;
  return path_utf8(utf8_path(user_home_dir(env).value_or(".")) / ".config");
}

std::string videos_dir(const EnvLookup& env) {
  return path_utf8(utf8_path(user_home_dir(env).value_or(".")) / "Videos");
}

}  // namespace vextrel
