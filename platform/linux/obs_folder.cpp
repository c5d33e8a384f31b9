// Linux and the other Unix systems with X11 desktops: the XDG rule; Flatpak, and with it
// Flathub's OBS, exists on Linux alone.
#include "vextrel_platform/obs_folder.h"
#include "vextrel_platform/system_info.h"

namespace vextrel {

ObsSettingsDirs obs_settings_dirs(const EnvLookup& env) {
  ObsSettingsDirs dirs{obs_settings_dir_xdg(env), std::nullopt};
  if (system_name() == "linux") dirs.sandboxed = obs_settings_dir_flatpak(env);
  return dirs;
}

}  // namespace vextrel
