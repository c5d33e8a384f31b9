// OBS Studio's websocket server settings: reading them, and switching that server on with
// authentication while OBS is closed.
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
#include <optional>
#include <string>
#include <vector>

namespace vextrel::desktop {

// obs-websocket's default port.
inline constexpr int DEFAULT_PORT = 4455;

// `n` characters, each drawn from A-Z, a-z, 0-9 by a cryptographically secure choice.
std::string gen_password(int n = 20);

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

}  // namespace vextrel::desktop
