// Which OBS inputs are cameras: the rule by which both the desktop application (over
// obs-websocket) and the OBS plugin (through libobs) find the facecam.
#pragma once

#include <string>
#include <string_view>

namespace vextrel {

// An input kind without its version suffix: "color_source_v3" -> "color_source". A kind
// without one comes back as it is.
std::string unversioned_kind(std::string_view kind);

// Whether an (unversioned) input kind is a camera: DirectShow (Windows), AVFoundation
// (macOS, both OBS's kinds and the older one), Video4Linux2 and PipeWire's camera source.
bool is_webcam_kind(std::string_view kind);

}  // namespace vextrel
