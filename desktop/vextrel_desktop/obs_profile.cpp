/*
 * Finds the basic.ini of the profile OBS has selected, and checks or sets the replay buffer keys
 * in it. The path comes from current_profile_ini and is handed to the check or to the writer. Both
 * of these judge the text with replay_buffer_on, so a file that passes the check is not written
 * again.
 */
#include "vextrel_desktop/obs_profile.h"

#include <string>
#include <string_view>
#include <system_error>

#include "vextrel_desktop/ini_file.h"
#include "vextrel_desktop/obs_folders.h"

namespace vextrel::desktop {

namespace fs = std::filesystem;

std::optional<fs::path> current_profile_ini(const fs::path& obs_dir) {
  for (const char* name : {USER_INI, GLOBAL_INI}) {
    const fs::path ini = obs_dir / name;
    std::error_code ec;
    if (!fs::exists(ini, ec)) continue;
    IniSection basic = ini_get_section(_read_bytes(ini).text, "Basic");
    auto it = basic.find("ProfileDir");
    // An empty ProfileDir counts as none and lets global.ini have its turn; a name that is present
    // but unusable ends the search.
    if (it == basic.end() || it->second.empty()) continue;
    const std::string& dir = it->second;
    // A folder name, never a way out of the profiles folder.
    if (dir == "." || dir == ".." || dir.find_first_of("/\\") != std::string::npos)
      return std::nullopt;
    fs::path path = obs_dir / "basic" / "profiles" / dir / "basic.ini";
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

namespace {

const char* const REPLAY_SECTIONS[] = {"SimpleOutput", "AdvOut"};

bool replay_buffer_on(std::string_view text, int seconds) {
  for (const char* section : REPLAY_SECTIONS) {
    IniSection sec = ini_get_section(text, section);
    auto rb = sec.find("RecRB");
    auto time = sec.find("RecRBTime");
    // Values are compared as exact text, so "True" or "1" does not count as on.
    if (rb == sec.end() || rb->second != "true") return false;
    if (time == sec.end() || time->second != std::to_string(seconds)) return false;
  }
  return true;
}

}  // namespace

bool profile_replay_buffer_on(const fs::path& basic_ini, int seconds) {
  return replay_buffer_on(_read_bytes(basic_ini).text, seconds);
}

bool enable_profile_replay_buffer(const fs::path& basic_ini, int seconds) {
  TextFile file = _read_bytes(basic_ini);
  if (replay_buffer_on(file.text, seconds)) return false;
  std::string text = file.text;
  for (const char* section : REPLAY_SECTIONS)
    text =
        ini_set_section(text, section, {{"RecRB", "true"}, {"RecRBTime", std::to_string(seconds)}});
  // _read_bytes took the byte order mark off, so it goes back in front.
  replace_file(basic_ini, (file.bom ? std::string(UTF8_BOM) : std::string()) + text, 0644);
  return true;
}

}  // namespace vextrel::desktop
