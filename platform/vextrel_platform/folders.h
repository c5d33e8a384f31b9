// The user's folders: home, per-user configuration and data, videos, fonts. Every result is
// UTF-8 text.
//   POSIX: $HOME, then the password database (getpwuid_r).
//   Linux and other X11 systems: configuration in $XDG_CONFIG_HOME or ~/.config; videos in
//     ~/Videos (the XDG user-dirs file is not read).
//   macOS: configuration in ~/Library/Application Support; videos in ~/Videos, as on Linux.
//   Windows: %USERPROFILE%, then %HOME%, then the profile folder; configuration in %APPDATA%,
//     then the roaming application data folder; videos in the Videos known folder
//     (SHGetKnownFolderPath(FOLDERID_Videos), which may be moved or redirected).
//   Data that stays on this computer: Linux $XDG_DATA_HOME or ~/.local/share; macOS
//     ~/Library/Application Support; Windows %LOCALAPPDATA%, then the local application data
//     known folder (never roamed to other computers, and private to the user).
// Nothing here creates a folder. Any thread; never throws except where it says.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vextrel {

// A variable of this process's environment as UTF-8 text (Windows reads the wide
// environment); nothing when it is not set.
std::optional<std::string> environment_value(std::string_view name);

// Sets a variable of this process's environment (UTF-8 text), or removes it when `value` is
// nothing. Not safe while another thread reads the environment: for start-up and tests.
void set_environment_value(std::string_view name, const std::optional<std::string>& value);

// Where the functions below read the environment; tests give a table instead.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The home folder recorded for this user by the system, whatever the environment says
// (POSIX: the password database; Windows: the profile folder). Nothing when there is none.
std::optional<std::string> account_home_dir();

// The user's home folder: the environment's (a variable set to "" counts as unset), else
// account_home_dir(). Nothing when neither is known.
std::optional<std::string> user_home_dir(const EnvLookup& env = environment_value);

// The per-user configuration base, which holds each program's own folder. Built on the home
// folder, "." when no home folder is known.
std::string config_base_dir(const EnvLookup& env = environment_value);

// The per-user base for data that stays on this computer (databases, caches of work),
// which holds each program's own folder. Built on the home folder, "." when no home folder
// is known.
std::string local_data_base_dir(const EnvLookup& env = environment_value);

// The folders that hold the fonts installed on this computer, the system's first. Some may
// not exist.
//   Linux: /usr/share/fonts, /usr/local/share/fonts, then ~/.fonts and ~/.local/share/fonts.
//   macOS: /System/Library/Fonts, /Library/Fonts, ~/Library/Fonts.
//   Windows: %WINDIR%\Fonts (the Fonts known folder when unset), then the fonts installed
//     for this user alone, %LOCALAPPDATA%\Microsoft\Windows\Fonts.
std::vector<std::string> font_dirs(const EnvLookup& env = environment_value);

// The user's Videos folder. Built on the home folder, "." when no home folder is known.
std::string videos_dir(const EnvLookup& env = environment_value);

}  // namespace vextrel
