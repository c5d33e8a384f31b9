// Each system's rule for OBS Studio's settings folder.
#include <stdexcept>
#include <string>

#include "vextrel_platform/obs_folder.h"
#include "vextrel_platform/path_text.h"

namespace vextrel {

namespace fs = std::filesystem;

namespace {

// The variable's value; "" when it is unset.
std::string value_of(const EnvLookup& env, const char* name) {
  return env(name).value_or("");
}

// The home folder as OBS finds it: on Windows %USERPROFILE% before %HOME%.
fs::path home_folder(const EnvLookup& env, bool windows) {
  for (const char* name : {windows ? "USERPROFILE" : "HOME", "HOME"}) {
    const std::string value = value_of(env, name);
    if (!value.empty()) return utf8_path(value);
  }
  if (auto home = account_home_dir()) return utf8_path(*home);
  throw std::runtime_error("cannot find the home folder");
}

}  // namespace

fs::path obs_settings_dir_windows(const EnvLookup& env) {
  const std::string appdata = value_of(env, "APPDATA");
  const fs::path base = appdata.empty() ? home_folder(env, true) : utf8_path(appdata);
  return base / "obs-studio";
}

fs::path obs_settings_dir_macos(const EnvLookup& env) {
  return home_folder(env, false) / "Library" / "Application Support" / "obs-studio";
}

fs::path obs_settings_dir_xdg(const EnvLookup& env) {
  const std::string xdg = value_of(env, "XDG_CONFIG_HOME");
  if (!xdg.empty()) return utf8_path(xdg) / "obs-studio";
  return home_folder(env, false) / ".config" / "obs-studio";
}

fs::path obs_settings_dir_flatpak(const EnvLookup& env) {
  return home_folder(env, false) / ".var" / "app" / "com.obsproject.Studio" / "config" /
         "obs-studio";
}

}  // namespace vextrel
