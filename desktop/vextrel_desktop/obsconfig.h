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

namespace vextrel::desktop {

// obs-websocket's default port.
inline constexpr int DEFAULT_PORT = 4455;

using Env = std::map<std::string, std::string>;

// The environment of this process as a map.
Env process_environment();
// "win32", "darwin" or "linux" (any other system is treated like "linux").
std::string running_platform();

// OBS's configuration folder for that environment and platform; nothing is created.
std::filesystem::path obs_config_dir(const Env& env = process_environment(),
                                     const std::string& platform = running_platform());

// `n` characters, each drawn from A-Z, a-z, 0-9 by a cryptographically secure choice.
std::string gen_password(int n = 20);

struct TextFile {
  std::string text;  // UTF-8; invalid bytes replaced by U+FFFD; without the byte-order mark
  bool bom = false;  // the file began with EF BB BF
};

// Reads a whole file as UTF-8 text. Throws std::system_error when it cannot be read.
TextFile _read_text(const std::filesystem::path& path);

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
};

// The websocket server settings OBS has, or nothing when no file holds any.
// Throws when an INI file cannot be read or its ServerPort is not a whole number.
std::optional<WebSocketState> read_state(const std::filesystem::path& obs_dir);

struct EnableResult {
  int port = DEFAULT_PORT;
  std::string password;
  bool changed = false;                      // files were written
  std::vector<std::filesystem::path> files;  // in the order written
};

// Makes sure OBS's websocket server is on with authentication. Writes nothing when
// it already is usable; otherwise writes every settings file (each through a
// temporary file renamed over it). Call only while OBS is not running.
EnableResult enable_websocket(const std::filesystem::path& obs_dir,
                              const std::optional<std::string>& password = std::nullopt,
                              std::optional<int> port = std::nullopt);

// True when a process named "obs" (any letter case) runs. Never throws.
bool obs_running();

// True when OBS's configuration folder exists.
bool obs_installed(const std::filesystem::path& obs_dir);

}  // namespace vextrel::desktop
