/*
 * Gives the one macOS settings folder and no sandboxed one.
 */
#include "vextrel_platform/obs_folder.h"

namespace vextrel {

ObsSettingsDirs obs_settings_dirs(const EnvLookup& env) {
  return {obs_settings_dir_macos(env), std::nullopt};
}

}  // namespace vextrel
