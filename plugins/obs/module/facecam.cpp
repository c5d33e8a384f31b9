/*
 * Works out where the camera picture sits on OBS's canvas and returns it as fractions, or nothing.
 * program_facecam holds the current program scene and hands choose_facecam a Lister, which lists
 * the items of whichever scene or group the search asks for. facts_of supplies what the choice is
 * made on, and transform_of the numbers visible_area needs for the chosen item and its containers.
 * The item pointers are borrowed throughout, so the lookups have to finish before the scene is
 * released.
 */
#include "facecam.h"

#include <obs-frontend-api.h>
#include <obs.h>

#include <string>
#include <utility>
#include <vector>

#include "vextrel_client/facecam_choice.h"
#include "vextrel_client/facecam_geometry.h"

namespace vextrel::obs {
namespace {

// Values without a case of their own, OBS_BOUNDS_NONE among them, become None.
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
  // This is the source's own size, before the item's crop and scale: a 1920 wide source cropped by
  // 100 and scaled by 0.5 still gives 1920. An item without a source gets 0 by 0.
  t.source_width = source ? static_cast<int>(obs_source_get_width(source)) : 0;
  t.source_height = source ? static_cast<int>(obs_source_get_height(source)) : 0;
  return t;
}

// Returning true keeps libobs enumerating; false would end the list at the first item.
bool collect(obs_scene_t*, obs_sceneitem_t* item, void* param) {
  static_cast<std::vector<obs_sceneitem_t*>*>(param)->push_back(item);
  return true;
}

ItemFacts facts_of(obs_sceneitem_t* item) {
  ItemFacts facts;
  facts.enabled = obs_sceneitem_visible(item);
  obs_source_t* source = obs_sceneitem_get_source(item);
  // Without a source only the visibility is known; the other facts keep their defaults.
  if (!source) return facts;
  const char* name = obs_source_get_name(source);
  facts.source_name = name ? name : "";
  if (obs_sceneitem_is_group(item)) {
    facts.role = SourceRole::Group;
  } else if (obs_scene_from_source(source)) {
    facts.role = SourceRole::Scene;
  } else if (obs_source_get_type(source) == OBS_SOURCE_TYPE_INPUT) {
    facts.role = SourceRole::Input;
    // The unversioned id stays the same when OBS revises a source type, so a kind ending in "_v2"
    // is matched by its base name.
    const char* kind = obs_source_get_unversioned_id(source);
    facts.unversioned_kind = kind ? kind : "";
  }
  return facts;
}

// The items of the program scene (no `container`) or of a nested scene or group, from the top
// of the drawing order down. They stay valid while the program scene is held, on the UI
// thread.
class Lister {
 public:
  explicit Lister(obs_scene_t* program) : program_(program) {}

  std::vector<std::pair<obs_sceneitem_t*, ItemFacts>> operator()(
      obs_sceneitem_t* const* container) const {
    // Stays empty when the container is neither a group nor a scene, so the search finds nothing
    // inside it.
    std::vector<obs_sceneitem_t*> items;
    if (!container)
      obs_scene_enum_items(program_, collect, &items);
    else if (obs_sceneitem_is_group(*container))
      obs_sceneitem_group_enum_items(*container, collect, &items);
    else if (obs_scene_t* nested = obs_scene_from_source(obs_sceneitem_get_source(*container)))
      obs_scene_enum_items(nested, collect, &items);
    // The enumeration goes from the bottom (drawn first) to the top.
    std::vector<std::pair<obs_sceneitem_t*, ItemFacts>> out;
    // Enumerated as background, camera, overlay, the items come out as overlay, camera,
    // background.
    for (auto it = items.rbegin(); it != items.rend(); ++it) out.emplace_back(*it, facts_of(*it));
    return out;
  }

 private:
  obs_scene_t* program_;
};

}  // namespace

std::optional<FacecamRect> program_facecam(std::string_view facecam_source) {
  obs_video_info video{};
  if (!obs_get_video_info(&video)) return std::nullopt;
  // The base size is the one item positions refer to: a 1920x1080 canvas streamed at 1280x720
  // counts as 1920x1080 here.
  const CanvasSize canvas{static_cast<int>(video.base_width), static_cast<int>(video.base_height)};
  // Returns a new reference, so the paths below must reach the release; returning early from
  // inside the scene block would leak it.
  obs_source_t* program = obs_frontend_get_current_scene();
  if (!program) return std::nullopt;
  // The items' transforms are read while the program scene is held.
  std::optional<CanvasArea> area;
  if (obs_scene_t* scene = obs_scene_from_source(program)) {
    const auto choice = choose_facecam<obs_sceneitem_t*>(Lister(scene), facecam_source);
    if (choice) {
      std::vector<ContainerItem> containers;  // innermost first
      // Walks the containers backwards: for a camera in group B inside nested scene A, the list
      // becomes B, A.
      for (auto h = choice->containers.rbegin(); h != choice->containers.rend(); ++h)
        containers.push_back(ContainerItem{transform_of(*h), obs_sceneitem_is_group(*h)});
      area = visible_area(transform_of(choice->item), containers, canvas);
    }
  }
  // The items may go once this reference is dropped; only the computed area is used from here on.
  obs_source_release(program);
  if (!area) return std::nullopt;
  const FacecamRect rect{area->normalised.x, area->normalised.y, area->normalised.width,
                         area->normalised.height};
  if (!valid_facecam(rect)) return std::nullopt;
  return rect;
}

}  // namespace vextrel::obs
