// Where the facecam shows in OBS Studio's program output, asked through obs-websocket 5:
// the program scene's items, those of the scenes and groups nested in it, their transforms
// and the canvas size. Nothing is changed in OBS.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vextrel_client/facecam_geometry.h"
#include "vextrel_client/json_out.h"

namespace vextrel::desktop {

class OBSClient;

// An input kind without its version suffix: "color_source_v3" -> "color_source". A kind
// without one comes back as it is.
std::string unversioned_kind(std::string_view kind);

// Whether an (unversioned) input kind is a camera: DirectShow (Windows), AVFoundation
// (macOS, both OBS's kinds and the older one), Video4Linux2 and PipeWire's camera source.
bool is_webcam_kind(std::string_view kind);

// A scene item's transform from obs-websocket's sceneItemTransform object. Fields it lacks
// keep ItemTransform's defaults; an unknown boundsType reads as none.
ItemTransform item_transform_from_json(const Json& transform);

struct Facecam {
  std::string source_name;
  // Where it shows on the canvas; nothing when it shows as no upright rectangle there
  // (rotated, outside the canvas, cropped away, no picture and no bounding box).
  std::optional<CanvasArea> area;
};

// The facecam of OBS's current program scene: the topmost enabled scene item, nested scenes
// and groups included (only enabled ones are looked into), that is an input of a camera kind
// (is_webcam_kind) or whose source is named `source_name` (when not empty; any source, a
// scene or group too). Nothing when there is none. Uses GetCurrentProgramScene,
// GetSceneItemList, GetGroupSceneItemList, GetSceneItemTransform and GetVideoSettings only.
// Throws what OBSClient::call throws.
std::optional<Facecam> find_facecam(OBSClient& obs, const std::string& source_name = "");

}  // namespace vextrel::desktop
