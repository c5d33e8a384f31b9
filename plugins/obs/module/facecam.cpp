#include "facecam.h"

#include <obs-frontend-api.h>
#include <obs.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vextrel_client/facecam_geometry.h"
#include "vextrel_client/webcam_kind.h"

namespace vextrel::obs {
namespace {

// OBS keeps a scene from holding itself; this only bounds the walk should it ever meet a
// loop.
constexpr int MAX_NESTING = 16;

BoundsType bounds_type_of(enum obs_bounds_type type) {
  switch (type) {
    case OBS_BOUNDS_STRETCH:
      return BoundsType::Stretch;
    case OBS_BOUNDS_SCALE_INNER:
      return BoundsType::ScaleInner;
    case OBS_BOUNDS_SCALE_OUTER:
      return BoundsType::ScaleOuter;
    case OBS_BOUNDS_SCALE_TO_WIDTH:
      return BoundsType::ScaleToWidth;
    case OBS_BOUNDS_SCALE_TO_HEIGHT:
      return BoundsType::ScaleToHeight;
    case OBS_BOUNDS_MAX_ONLY:
      return BoundsType::MaxOnly;
    default:
      return BoundsType::None;
  }
}

// The item's transform as obs-websocket reports it: its transform info, its crop and its
// source's size.
ItemTransform transform_of(obs_sceneitem_t* item) {
  obs_transform_info info{};
  obs_sceneitem_get_info(item, &info);
  obs_sceneitem_crop crop{};
  obs_sceneitem_get_crop(item, &crop);
  obs_source_t* source = obs_sceneitem_get_source(item);
  ItemTransform t;
  t.position_x = info.pos.x;
  t.position_y = info.pos.y;
  t.rotation = info.rot;
  t.scale_x = info.scale.x;
  t.scale_y = info.scale.y;
  t.alignment = info.alignment;
  t.bounds_type = bounds_type_of(info.bounds_type);
  t.bounds_alignment = info.bounds_alignment;
  t.bounds_width = info.bounds.x;
  t.bounds_height = info.bounds.y;
  t.crop_left = crop.left;
  t.crop_right = crop.right;
  t.crop_top = crop.top;
  t.crop_bottom = crop.bottom;
  t.source_width = source ? static_cast<int>(obs_source_get_width(source)) : 0;
  t.source_height = source ? static_cast<int>(obs_source_get_height(source)) : 0;
  return t;
}

bool is_camera(obs_sceneitem_t* item) {
  obs_source_t* source = obs_sceneitem_get_source(item);
  if (!source || obs_source_get_type(source) != OBS_SOURCE_TYPE_INPUT) return false;
  const char* kind = obs_source_get_unversioned_id(source);
  return kind && is_webcam_kind(kind);
}

bool collect(obs_scene_t*, obs_sceneitem_t* item, void* param) {
  static_cast<std::vector<obs_sceneitem_t*>*>(param)->push_back(item);
  return true;
}

struct Found {
  ItemTransform item;
  std::vector<ContainerItem> containers;  // innermost first
};

class Walk {
 public:
  // The first camera in `scene` (or in the group `group`), from the top of its drawing order.
  // The items are only looked at while the enumeration holds the scene.
  std::optional<Found> search(obs_scene_t* scene, obs_sceneitem_t* group, int depth) {
    std::vector<obs_sceneitem_t*> items;
    if (group)
      obs_sceneitem_group_enum_items(group, collect, &items);
    else
      obs_scene_enum_items(scene, collect, &items);
    // The enumeration goes from the bottom (drawn first) to the top.
    std::reverse(items.begin(), items.end());
    for (obs_sceneitem_t* item : items) {
      if (!obs_sceneitem_visible(item)) continue;
      if (is_camera(item)) {
        Found found{transform_of(item), {}};
        for (auto h = holders_.rbegin(); h != holders_.rend(); ++h) found.containers.push_back(*h);
        return found;
      }
      if (depth >= MAX_NESTING) continue;
      obs_source_t* source = obs_sceneitem_get_source(item);
      const bool is_group = obs_sceneitem_is_group(item);
      obs_scene_t* nested = !is_group && source ? obs_scene_from_source(source) : nullptr;
      if (!is_group && !nested) continue;
      holders_.push_back(ContainerItem{transform_of(item), is_group});
      std::optional<Found> inside =
          is_group ? search(nullptr, item, depth + 1) : search(nested, nullptr, depth + 1);
      holders_.pop_back();
      if (inside) return inside;
    }
    return std::nullopt;
  }

 private:
  std::vector<ContainerItem> holders_;  // the nested scenes and groups above, outermost first
};

}  // namespace

std::optional<FacecamRect> program_facecam() {
  obs_video_info video{};
  if (!obs_get_video_info(&video)) return std::nullopt;
  const CanvasSize canvas{static_cast<int>(video.base_width), static_cast<int>(video.base_height)};
  obs_source_t* program = obs_frontend_get_current_scene();
  if (!program) return std::nullopt;
  std::optional<Found> found;
  if (obs_scene_t* scene = obs_scene_from_source(program)) found = Walk().search(scene, nullptr, 0);
  obs_source_release(program);
  if (!found) return std::nullopt;
  const std::optional<CanvasArea> area = visible_area(found->item, found->containers, canvas);
  if (!area) return std::nullopt;
  const FacecamRect rect{area->normalised.x, area->normalised.y, area->normalised.width,
                         area->normalised.height};
  if (!valid_facecam(rect)) return std::nullopt;
  return rect;
}

}  // namespace vextrel::obs
