/*
 * Defines the text line ending for Windows: carriage return, then line feed.
 */
#include "vextrel_platform/line_end.h"

namespace vextrel {

const std::string_view TEXT_LINE_END = "\r\n";

}  // namespace vextrel
