/*
 * Converts between UTF-8 text and filesystem paths through char8_t strings, which std::filesystem
 * reads as UTF-8 whatever the native narrow encoding is.
 */
#include "vextrel_platform/path_text.h"

namespace vextrel {

std::filesystem::path utf8_path(std::string_view text) {
  std::u8string units(text.size(), u8'\0');
  for (size_t i = 0; i < text.size(); ++i) units[i] = static_cast<char8_t>(text[i]);
  return std::filesystem::path(units);
}

std::string path_utf8(const std::filesystem::path& path) {
  const std::u8string units = path.u8string();
  return std::string(units.begin(), units.end());
}

}  // namespace vextrel
