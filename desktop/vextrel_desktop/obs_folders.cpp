/*
 * Decides which OBS settings folder to use when a usual one and a Flatpak one are both possible,
 * and says why in words meant to be read. Evidence is tried from cheap to costly: which folders
 * exist, then what running OBS processes reveal, then which settings were saved last, with the
 * usual folder as the final answer. choose_folder holds that order; the two public choosers differ
 * only in where the process hints come from. Checks on the disk use error codes, so a folder that
 * cannot be examined counts as absent.
 */
#include "vextrel_desktop/obs_folders.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <system_error>

#include "vextrel_platform/path_text.h"
#include "vextrel_platform/system_info.h"

namespace vextrel::desktop {

namespace fs = std::filesystem;

Env process_environment() {
  // Only the variables that lead to OBS's folder, read as UTF-8 text on every system.
  Env env;
  for (const char* name : {"APPDATA", "XDG_CONFIG_HOME", "HOME", "USERPROFILE"})
    if (auto value = environment_value(name)) env.emplace(name, *value);
  return env;
}

// The function returned holds its own copy of `env`, so it may outlive the argument. A variable
// set to an empty string gives that string; only an absent one gives nothing.
EnvLookup env_lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

std::string running_platform() {
  return system_name();
}

fs::path obs_config_dir(const Env& env) {
  return obs_settings_dirs(env_lookup(env)).usual;
}

fs::path flatpak_obs_config_dir(const Env& env) {
  return obs_settings_dir_flatpak(env_lookup(env));
}

namespace {

bool folder_exists(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec);
}

// The forms a folder may be named by: as given, and with its links resolved.
std::vector<fs::path> forms_of(const fs::path& dir) {
  std::vector<fs::path> forms{dir.lexically_normal()};
  std::error_code ec;
  // weakly_canonical also accepts a path whose last parts do not exist. When it fails, the form as
  // given is the only one.
  fs::path resolved = fs::weakly_canonical(dir, ec);
  if (!ec && resolved != forms.front()) forms.push_back(resolved.lexically_normal());
  return forms;
}

// Compares whole path elements, not characters, so "/a/obs-studio2/x" does not lie in
// "/a/obs-studio". The folder itself counts as lying in it.
bool lies_in(const fs::path& path, const std::vector<fs::path>& forms) {
  const fs::path p = path.lexically_normal();
  for (const fs::path& folder : forms) {
    auto f = folder.begin(), q = p.begin();
    for (; f != folder.end() && q != p.end() && *f == *q; ++f, ++q) {
    }
    // A trailing separator leaves an empty last element in `folder`.
    if (f == folder.end() || (std::next(f) == folder.end() && f->empty())) return true;
  }
  return false;
}

// The latest write of the settings files OBS rewrites when it quits; nothing when neither exists.
std::optional<fs::file_time_type> last_saved(const fs::path& dir) {
  std::optional<fs::file_time_type> latest;
  for (const char* name : {GLOBAL_INI, USER_INI}) {
    std::error_code ec;
    auto t = fs::last_write_time(dir / name, ec);
    // A file whose time cannot be read is skipped, so one of the two is enough to give an answer.
    if (!ec && (!latest || t > *latest)) latest = t;
  }
  return latest;
}

// What one OBS process says: 0 for the usual folder, 1 for the Flatpak one, nothing when it
// tells neither; `why` says how it tells.
std::optional<int> told_by(const ObsProcessHints& p, const std::vector<fs::path> (&forms)[2],
                           std::string& why) {
  bool in[2] = {false, false};
  for (const std::string& file : p.open_files)
    for (int i = 0; i < 2; ++i) in[i] = in[i] || lies_in(utf8_path(file), forms[i]);
  // Open files decide only when they point to one folder; files in both or in neither leave it to
  // the process's environment.
  if (in[0] != in[1]) {
    why = "the running OBS (process " + std::to_string(p.pid) + ") has files open in it";
    return in[0] ? 0 : 1;
  }
  // XDG_CONFIG_HOME goes before HOME, and an empty value counts as unset. HOME=/home/u leads to
  // /home/u/.config/obs-studio.
  std::optional<fs::path> base;
  if (p.xdg_config_home && !p.xdg_config_home->empty())
    base = utf8_path(*p.xdg_config_home);
  else if (p.home && !p.home->empty())
    base = utf8_path(*p.home) / ".config";
  if (!base) return std::nullopt;
  const std::vector<fs::path> its = forms_of(*base / "obs-studio");
  for (int i = 0; i < 2; ++i) {
    // One form in common is enough, so the folders match even when only one side is reached
    // through a link.
    for (const fs::path& form : its) {
      if (std::find(forms[i].begin(), forms[i].end(), form) == forms[i].end()) continue;
      why = "the running OBS (process " + std::to_string(p.pid) + ") has " +
            (p.xdg_config_home && !p.xdg_config_home->empty() ? "XDG_CONFIG_HOME" : "HOME") +
            " leading to it";
      return i;
    }
  }
  return std::nullopt;
}

// choose_obs_config_dir, with the running OBS processes looked for only when both folders
// exist: looking reads a file of every process on the computer.
ObsFolderChoice choose_folder(const ObsSettingsDirs& folders,
                              const std::function<std::vector<ObsProcessHints>()>& find_running) {
  const fs::path& usual = folders.usual;
  // Without a Flatpak folder to consider there is nothing to choose, and the disk is not looked
  // at.
  if (!folders.sandboxed) return {usual, "where OBS keeps its settings on this system"};
  const fs::path& flatpak = *folders.sandboxed;
  const bool has_usual = folder_exists(usual), has_flatpak = folder_exists(flatpak);
  if (!has_flatpak) return {usual, has_usual ? "no Flatpak OBS folder" : "no OBS folder yet"};
  if (!has_usual) return {flatpak, "the Flatpak OBS's folder; there is no other"};

  const fs::path dirs[2] = {usual, flatpak};
  const std::vector<fs::path> forms[2] = {forms_of(usual), forms_of(flatpak)};
  std::optional<int> pick;
  std::string why;
  bool disagree = false;
  // The first process that tells anything sets the pick, and a later one naming the other folder
  // voids it. Answers of usual, nothing, Flatpak therefore end in disagreement, while usual,
  // nothing, usual picks the usual folder.
  for (const ObsProcessHints& p : find_running()) {
    std::string this_why;
    std::optional<int> told = told_by(p, forms, this_why);
    if (!told) continue;
    if (pick && *pick != *told) disagree = true;
    if (!pick) {
      pick = told;
      why = this_why;
    }
  }
  if (pick && !disagree) return {dirs[*pick], "both folders exist; " + why};

  const std::string prefix =
      disagree ? "both folders exist and OBS runs from both; " : "both folders exist; ";
  // Only a strictly later save wins, and a folder with a save time beats one without. Equal times,
  // or none at all, fall through to the usual folder.
  const auto saved_usual = last_saved(usual), saved_flatpak = last_saved(flatpak);
  if (saved_flatpak && (!saved_usual || *saved_flatpak > *saved_usual))
    return {flatpak, prefix + "its settings were saved last"};
  if (saved_usual && (!saved_flatpak || *saved_usual > *saved_flatpak))
    return {usual, prefix + "its settings were saved last"};
  return {usual, prefix + "neither was saved later, the usual one"};
}

}  // namespace

ObsFolderChoice choose_obs_config_dir(const ObsSettingsDirs& dirs,
                                      const std::vector<ObsProcessHints>& running) {
  // Capturing `running` by reference is enough because choose_folder calls the function before it
  // returns and does not keep it.
  return choose_folder(dirs, [&] { return running; });
}

ObsFolderChoice find_obs_config_dir() {
  const Env env = process_environment();
  return choose_folder(obs_settings_dirs(env_lookup(env)), [] { return obs_process_hints(); });
}

bool obs_running() {
  // The qualifier picks the function of the outer namespace; without it this one would call itself
  // without end.
  return vextrel::obs_running();
}

bool obs_installed(const fs::path& obs_dir) {
  std::error_code ec;
  return fs::is_directory(obs_dir, ec);
}

}  // namespace vextrel::desktop
