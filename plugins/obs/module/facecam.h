// Where the facecam shows in OBS's program output, read through libobs itself.
#pragma once

#include <optional>

#include "vextrel_client/facecam_rect.h"

namespace vextrel::obs {

// The facecam of the current program scene by the same rule as the desktop application's
// obs-websocket walk (vextrel_desktop/facecam_scene.h): the topmost visible scene item, nested
// scenes and groups included (only visible ones are looked into), that is an input of a
// camera kind (vextrel_client/webcam_kind.h); its rectangle on the canvas (visible_area) as
// fractions. Nothing when there is none or it shows as no upright rectangle. Called on OBS's
// UI thread; changes nothing in OBS.
std::optional<FacecamRect> program_facecam();

}  // namespace vextrel::obs
