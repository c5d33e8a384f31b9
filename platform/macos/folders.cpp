// The configuration, data, videos and fonts folders of macOS.
#include "vextrel_platform/folders.h"
#include "vextrel_platform/path_text.h"

namespace vextrel {

// Without a home folder the result is relative to the working directory: "./Library/Application
// Support".
std::string config_base_dir(const EnvLookup& env) {
  return path_utf8(utf8_path(user_home_dir(env).value_or(".")) / "Library" / "Application Support");
}

std::string local_data_base_dir(const EnvLookup& env) {
  return config_base_dir(env);
}

std::vector<std::string> font_dirs(const EnvLookup& env) {
  std::vector<std::string> out = {"/System/Library/Fonts", "/Library/Fonts"};
  // Only the user's own folder depends on a home; without one the two system-wide folders still
  // stand, and no "." fallback is added.
  if (auto home = user_home_dir(env))
    out.push_back(path_utf8(utf8_path(*home) / "Library" / "Fonts"));
  return out;
}

std::string videos_dir(const EnvLookup& env) {
  return path_utf8(utf8_path(user_home_dir(env).value_or(".")) / "Videos");
}

}  // namespace vextrel
