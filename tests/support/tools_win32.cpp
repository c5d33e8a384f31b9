#include "support/tools.h"

#include "vextrel_platform/path_text.h"

namespace vextrel::testing {

std::string test_tool(const std::string& name) {
  return path_utf8(utf8_path(VEXTREL_WINDOWS_FFMPEG_DIR) / (name + ".exe"));
}

}  // namespace vextrel::testing
