// Where OBS Studio keeps its settings folder ("obs-studio") for a user: each system's rule, a
// plain function of the environment's variables (the same on every system, so that each can
// be checked anywhere), and the folders of this system.
//
//   Windows  %APPDATA%\obs-studio; without APPDATA, obs-studio in the home folder
//            (%USERPROFILE%, then %HOME%)
//   macOS    ~/Library/Application Support/obs-studio
//   others   $XDG_CONFIG_HOME/obs-studio, else ~/.config/obs-studio
//   Flatpak  Flathub's OBS Studio (com.obsproject.Studio) keeps its settings where Flatpak
//            points its XDG_CONFIG_HOME: ~/.var/app/com.obsproject.Studio/config/obs-studio
//
// ~ is $HOME. A variable set to "" counts as unset; with no home folder in the environment,
// the account's (account_home_dir). A rule that needs a home folder when none is known throws
// std::runtime_error("cannot find the home folder"). Nothing is created. Any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "vextrel_platform/folders.h"

namespace vextrel {

std::filesystem::path obs_settings_dir_windows(const EnvLookup& env);
std::filesystem::path obs_settings_dir_macos(const EnvLookup& env);
std::filesystem::path obs_settings_dir_xdg(const EnvLookup& env);
std::filesystem::path obs_settings_dir_flatpak(const EnvLookup& env);

// The folders OBS may keep its settings in on one system.
struct ObsSettingsDirs {
  std::filesystem::path usual;  // the system's own rule
  // Where the system has a sandboxed OBS of its own (Linux: Flathub's), its folder.
  std::optional<std::filesystem::path> sandboxed;
};

// This system's folders: Windows and macOS their rule alone; Linux the XDG rule and the
// Flatpak OBS's; the other Unix systems the XDG rule alone.
ObsSettingsDirs obs_settings_dirs(const EnvLookup& env = environment_value);

}  // namespace vextrel
