// Where the facecam shows in OBS Studio's program output, asked through obs-websocket 5:
// the program scene's items, those of the scenes and groups nested in it, their transforms
// and the canvas size. Nothing is changed in OBS.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vextrel_client/facecam_geometry.h"
#include "vextrel_client/json_out.h"
#include "vextrel_client/webcam_kind.h"

namespace vextrel::desktop {

class OBSClient;

// The camera kinds (vextrel_client/webcam_kind.h).
using vextrel::is_webcam_kind;
using vextrel::unversioned_kind;

// A scene item's transform from obs-websocket's sceneItemTransform object. Fields it lacks
// keep ItemTransform's defaults; an unknown boundsType reads as none.
ItemTransform item_transform_from_json(const Json& transform);

struct Facecam {
  std::string source_name;
  // Where it shows on the canvas; nothing when it shows as no upright rectangle there
  // (rotated, outside the canvas, cropped away, no picture and no bounding box).
  std::optional<CanvasArea> area;
};

// The facecam of OBS's current program scene, chosen by the rule of
// vextrel_client/facecam_choice.h: the topmost enabled scene item, nested scenes and groups
// included (only enabled ones are looked into), that is an input of a camera kind
// (is_webcam_kind) or whose source is named `source_name` (when not empty; any source, a
// scene or group too). Nothing when there is none. Uses GetCurrentProgramScene,
// GetSceneItemList, GetGroupSceneItemList, GetSceneItemTransform and GetVideoSettings only.
// Throws what OBSClient::call throws.
std::optional<Facecam> find_facecam(OBSClient& obs, const std::string& source_name = "");

}  // namespace vextrel::desktop
