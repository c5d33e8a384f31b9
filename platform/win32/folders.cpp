/*
 * Finds the per-user and system folders the program uses, and reads and writes environment
 * variables as UTF-8 over the wide Windows calls. Most lookups try a variable through the caller's
 * `env` first, then ask the shell for the known folder, then fall back to the home folder, and at
 * last to ".", the current directory. Nothing here creates a folder or checks that it exists.
 */
#include "vextrel_platform/folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <stdlib.h>

#include "vextrel_platform/utf16_win32.h"
#include "vextrel_platform/path_text.h"

namespace vextrel {
namespace {

// The shell allocates `path`, and it has to be freed even when the call fails; CoTaskMemFree
// accepts null. A failure and an empty path both give nullopt, so callers need only one fallback.
std::optional<std::string> known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::optional<std::string> out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &path)) && path && *path)
    out = utf16::narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

// A variable set to "" counts as unset, so that it cannot end a fallback chain with an empty path.
std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

// nullopt removes the variable: a null pointer does so in the system's block, an empty string in
// the C library's copy.
void set_environment_value(std::string_view name, const std::optional<std::string>& value) {
  const std::wstring key = utf16::widen(name);
  const std::wstring data = value ? utf16::widen(*value) : std::wstring();
  // Both the system's block (read by GetEnvironmentVariableW and children) and the C
  // library's copy (read by getenv).
  ::SetEnvironmentVariableW(key.c_str(), value ? data.c_str() : nullptr);
  ::_wputenv_s(key.c_str(), data.c_str());
}

std::optional<std::string> environment_value(std::string_view name) {
  const std::wstring wide = utf16::widen(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  // Zero alone does not tell a missing variable from an empty result; the last error does, which
  // is why it is cleared before the call.
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The first call counts the terminating null, the second does not: for "C:\a" n is 5, then 4,
  // and the resize drops the extra character.
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wide.c_str(), value.data(), n);
  value.resize(n);
  return utf16::narrow(value);
}

// Takes no `env`, so overriding USERPROFILE or HOME there does not change the result.
std::optional<std::string> account_home_dir() {
  return known_folder(FOLDERID_Profile);
}

std::optional<std::string> user_home_dir(const EnvLookup& env) {
  if (auto home = non_empty(env, "USERPROFILE")) return home;
  if (auto home = non_empty(env, "HOME")) return home;
  return account_home_dir();
}

std::string config_base_dir(const EnvLookup& env) {
  if (auto appdata = non_empty(env, "APPDATA")) return *appdata;
  if (auto roaming = known_folder(FOLDERID_RoamingAppData)) return *roaming;
  return user_home_dir(env).value_or(".");
}

std::string local_data_base_dir(const EnvLookup& env) {
  if (auto local = non_empty(env, "LOCALAPPDATA")) return *local;
  if (auto local = known_folder(FOLDERID_LocalAppData)) return *local;
  return user_home_dir(env).value_or(".");
}

// The system's fonts come first, then the user's own; the second entry is always present, even if
// only as a path relative to ".".
std::vector<std::string> font_dirs(const EnvLookup& env) {
  std::vector<std::string> out;
  if (auto windows = non_empty(env, "WINDIR"))
    out.push_back(path_utf8(utf8_path(*windows) / "Fonts"));
  else if (auto fonts = known_folder(FOLDERID_Fonts))
    out.push_back(*fonts);
  out.push_back(
      path_utf8(utf8_path(local_data_base_dir(env)) / "Microsoft" / "Windows" / "Fonts"));
  return out;
}

// Unlike the other lookups, the shell is asked first, and `env` matters only for the fallback
// under the home folder.
std::string videos_dir(const EnvLookup& env) {
  if (auto videos = known_folder(FOLDERID_Videos)) return *videos;
  return path_utf8(utf8_path(user_home_dir(env).value_or(".")) / "Videos");
}

}  // namespace vextrel
