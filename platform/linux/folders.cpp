// The configuration, data, videos and fonts folders of Linux and the other X11 desktops.
#include "vextrel_platform/folders.h"
#include "vextrel_platform/path_text.h"

namespace vextrel {

std::string config_base_dir(const EnvLookup& env) {
  // An empty variable counts as unset, as the XDG specification asks; a relative value passes
  // through unchanged.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return *xdg;
  // With no home folder this gives "./.config", relative to the working directory.
  return path_utf8(utf8_path(user_home_dir(env).value_or(".")) / ".config");
}

std::string local_data_base_dir(const EnvLookup& env) {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) return *xdg;
  return path_utf8(utf8_path(user_home_dir(env).value_or(".")) / ".local" / "share");
}

std::vector<std::string> font_dirs(const EnvLookup& env) {
  std::vector<std::string> out = {"/usr/share/fonts", "/usr/local/share/fonts"};
  // Without a home folder only the two system folders remain; none is checked for existence.
  if (auto home = user_home_dir(env)) {
    out.push_back(path_utf8(utf8_path(*home) / ".fonts"));
    out.push_back(path_utf8(utf8_path(*home) / ".local" / "share" / "fonts"));
  }
  return out;
}

std::string videos_dir(const EnvLookup& env) {
  // The folder name is fixed, whatever the desktop's language.
  return path_utf8(utf8_path(user_home_dir(env).value_or(".")) / "Videos");
}

}  // namespace vextrel
