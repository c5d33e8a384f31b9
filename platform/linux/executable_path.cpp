#include "vextrel_platform/system_info.h"

#include <string_view>
#include <system_error>

namespace vextrel {

// Once the file has been replaced (a package upgrade writes the new program under a temporary
// name and renames it over the old one), Linux names the old, now nameless, file
// "<path> (deleted)". The path itself then holds the program's new version.
std::filesystem::path executable_path() {
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe");
  constexpr std::string_view DELETED = " (deleted)";
  const std::string& text = path.native();
  std::error_code ec;
  if (text.size() > DELETED.size() && text.ends_with(DELETED) &&
      !std::filesystem::exists(path, ec))
    path = text.substr(0, text.size() - DELETED.size());
  return path;
}

}  // namespace vextrel
