// OBS Studio's configuration files: where they are, reading its websocket
// server settings, and switching that server on while OBS is closed.
//
// OBS keeps the websocket settings in one of three places, by version:
//   plugin_config/obs-websocket/config.json  obs-websocket 5.1+ as a separate file (OBS 29.1+)
//   global.ini, section [OBSWebSocket]       OBS 28 to 29.0
//   user.ini, section [OBSWebSocket]         OBS 31+
// We read the first that holds settings and write every one that exists. OBS reads
// them only when it starts and rewrites global.ini when it quits, so the writer must
// only run while OBS is closed.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vextrel_platform/folders.h"
#include "vextrel_platform/obs_folder.h"
#include "vextrel_platform/obs_process.h"

namespace vextrel::desktop {

// obs-websocket's default port.
inline constexpr int DEFAULT_PORT = 4455;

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

// `n` characters, each drawn from A-Z, a-z, 0-9 by a cryptographically secure choice.
std::string gen_password(int n = 20);

struct TextFile {
  std::string text;  // UTF-8; invalid bytes replaced by U+FFFD; without the byte-order mark
  bool bom = false;  // the file began with EF BB BF
};

// Reads a whole file as UTF-8 text. Throws std::system_error when it cannot be read.
TextFile _read_text(const std::filesystem::path& path);
// Reads a whole file as it is: only the byte-order mark is taken off; bytes that
// are not UTF-8 stay as they are. Throws std::system_error when it cannot be read.
TextFile _read_bytes(const std::filesystem::path& path);

using IniSection = std::map<std::string, std::string>;
using IniValues = std::vector<std::pair<std::string, std::string>>;

// The keys of every [section] of that exact name; the last occurrence of a key wins.
IniSection ini_get_section(std::string_view text, std::string_view section);

// `text` with `values` set in the first [section]: the first line of each key is
// rewritten in place, missing keys follow the section's last non-blank line, and a
// missing section is appended. Line ends become CR LF when the text held any CR LF,
// LF otherwise; the result ends with one. Throws std::invalid_argument for a section
// name, key or value that would not survive as one INI line.
std::string ini_set_section(std::string_view text, std::string_view section,
                            const IniValues& values);

// The INI truth rule: "true" or "1", ignoring case and surrounding white space.
bool _b(const std::optional<std::string>& value);

struct WebSocketState {
  bool enabled = false;
  int port = DEFAULT_PORT;
  bool auth = true;
  std::string password;
  std::filesystem::path source;  // the file the settings came from
  // A settings file that OBS may read could not be used (not UTF-8, not JSON, a
  // ServerPort or ServerPassword that cannot be read) and should be written anew.
  bool repair = false;
};

// OBS's version as it records it in [General] LastVersion (major << 24 |
// minor << 16 | patch), the highest of user.ini and global.ini; nothing when
// neither records one.
std::optional<long long> obs_last_version(const std::filesystem::path& obs_dir);
// OBS 29.1, the first to read config.json instead of global.ini.
inline constexpr long long OBS_29_1 = (29LL << 24) | (1LL << 16);

// The websocket server settings OBS has, or nothing when no file holds any.
// With a recorded version, the file that this OBS reads decides: below 29.1
// global.ini alone (when it exists); from 29.1 config.json, then the INI files it takes over
// settings from. Without one: config.json, user.ini, global.ini. Files that
// cannot be used are passed over (and flagged in `repair`). Throws when an INI
// file exists but cannot be read.
std::optional<WebSocketState> read_state(const std::filesystem::path& obs_dir);

struct EnableResult {
  int port = DEFAULT_PORT;
  std::string password;
  bool changed = false;                      // files were written
  std::vector<std::filesystem::path> files;  // in the order written
};

// Makes sure OBS's websocket server is on with authentication. Writes nothing when
// it already is usable and no file needs repair; otherwise writes every settings file (each through
// a temporary file renamed over it). Call only while OBS is not running.
EnableResult enable_websocket(const std::filesystem::path& obs_dir,
                              const std::optional<std::string>& password = std::nullopt,
                              std::optional<int> port = std::nullopt);

// The current profile's settings file: basic/profiles/{ProfileDir}/basic.ini,
// with ProfileDir from [Basic] of user.ini, else of global.ini. Nothing when no
// profile is recorded or its basic.ini does not exist.
std::optional<std::filesystem::path> current_profile_ini(const std::filesystem::path& obs_dir);

// True when the profile's basic.ini holds RecRB=true and RecRBTime={seconds}
// under both [SimpleOutput] and [AdvOut].
bool profile_replay_buffer_on(const std::filesystem::path& basic_ini, int seconds);

// Writes RecRB=true and RecRBTime={seconds} under [SimpleOutput] and [AdvOut]
// when any of them differs (through a temporary file moved over it); every
// other line stays byte for byte. True when the file was written. Call only
// while OBS is not running.
bool enable_profile_replay_buffer(const std::filesystem::path& basic_ini, int seconds);

// True when a process named "obs" (any letter case) runs. Never throws.
bool obs_running();

// True when OBS's configuration folder exists.
bool obs_installed(const std::filesystem::path& obs_dir);

}  // namespace vextrel::desktop
