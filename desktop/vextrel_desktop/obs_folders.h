// Where OBS Studio keeps its settings for the user who runs it: the folder of this system's
// rule (vextrel_platform/obs_folder.h), on Linux told apart from the Flatpak OBS's by the OBS
// that runs or by the folder saved last; whether OBS is installed and whether it runs.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "vextrel_platform/folders.h"
#include "vextrel_platform/obs_folder.h"
#include "vextrel_platform/obs_process.h"

namespace vextrel::desktop {

// OBS's own settings files in its folder: user.ini (OBS 31+) and global.ini.
inline constexpr const char* USER_INI = "user.ini";
inline constexpr const char* GLOBAL_INI = "global.ini";

using Env = std::map<std::string, std::string>;

// The variables of this process's environment that lead to OBS's folder (APPDATA,
// XDG_CONFIG_HOME, HOME, USERPROFILE), as UTF-8 text.
Env process_environment();
// `env` as the platform's folder rules read it (vextrel_platform/obs_folder.h).
EnvLookup env_lookup(const Env& env);
// "win32", "darwin", "linux", or another Unix system's own name.
std::string running_platform();

// OBS's configuration folder for that environment, by this system's rule; nothing is
// created.
std::filesystem::path obs_config_dir(const Env& env = process_environment());

// Flathub's OBS Studio (com.obsproject.Studio) keeps its settings where Flatpak points its
// XDG_CONFIG_HOME: ~/.var/app/com.obsproject.Studio/config/obs-studio. Nothing is created.
std::filesystem::path flatpak_obs_config_dir(const Env& env = process_environment());

// The folder of the OBS the user runs, and why it is that one (for the log).
struct ObsFolderChoice {
  std::filesystem::path dir;
  std::string reason;
};

// Which OBS configuration folder the user's OBS reads. Where the system has a sandboxed OBS
// (Linux: the Flatpak one), its folder is taken when it exists and the usual one does not;
// when both exist, the OBS processes in `running` decide: the folder their open files lie
// in, else the one their environment (XDG_CONFIG_HOME, else HOME + ".config") leads to; when
// no process tells (or they tell both), the folder whose global.ini or user.ini was written
// last wins, the usual one on a tie. Elsewhere, and when no Flatpak folder exists, the usual
// one.
ObsFolderChoice choose_obs_config_dir(const ObsSettingsDirs& dirs,
                                      const std::vector<ObsProcessHints>& running);

// choose_obs_config_dir for this system's folders in this process's environment and the OBS
// processes that run now. Throws std::runtime_error when no home folder can be found.
ObsFolderChoice find_obs_config_dir();

// True when a process named "obs" (any letter case) runs. Never throws.
bool obs_running();

// True when OBS's configuration folder exists.
bool obs_installed(const std::filesystem::path& obs_dir);

}  // namespace vextrel::desktop
