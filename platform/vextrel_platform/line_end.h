// The system's text line end: CR LF on Windows, LF elsewhere. Files people may open in an
// editor (the settings, the sidecar records) and the headless commands' event lines use it.
#pragma once

#include <string_view>

namespace vextrel {

extern const std::string_view TEXT_LINE_END;

}  // namespace vextrel
