// Where the facecam shows in OBS's program output, read through libobs itself.
#pragma once

#include <optional>
#include <string_view>

#include "vextrel_client/facecam_rect.h"

namespace vextrel::obs {

// The facecam of the current program scene by the same rule as the desktop application's
// obs-websocket walk (vextrel_client/facecam_choice.h): the topmost visible scene item, nested
// scenes and groups included (only visible ones are looked into), that is an input of a
// camera kind (vextrel_client/webcam_kind.h) or whose source is named `facecam_source` (when
// not empty: the user's camera that OBS knows by no camera kind, say a phone camera or NDI);
// its rectangle on the canvas (visible_area) as fractions. Nothing when there is none or it
// shows as no upright rectangle. Called on OBS's UI thread; changes nothing in OBS.
std::optional<FacecamRect> program_facecam(std::string_view facecam_source);

}  // namespace vextrel::obs
