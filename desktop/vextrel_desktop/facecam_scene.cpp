/*
 * Finds the facecam in the scene OBS is showing and works out which part of the canvas it covers.
 * find_facecam asks for the current program scene and hands choose_facecam a Walk, which lists one
 * scene or group per call. Once an item is chosen, Walk::found fetches its transform, those of its
 * containers and the canvas size, and visible_area combines them. The small readers at the top
 * turn missing or mistyped JSON fields into fallbacks, so an incomplete reply does not throw
 * there.
 */
#include "vextrel_desktop/facecam_scene.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "vextrel_client/facecam_choice.h"
#include "vextrel_desktop/obsws.h"

namespace vextrel::desktop {
namespace {

double number(const Json& object, const char* key, double fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

// Drops the fraction, so 12.9 gives 12. The range test runs before the cast, because converting a
// double that int cannot hold is undefined; a negative value or one from 1e9 up gives the
// fallback.
int whole(const Json& object, const char* key, int fallback) {
  const double v = number(object, key, fallback);
  return v >= 0 && v < 1e9 ? static_cast<int>(v) : fallback;
}

std::string text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts: a missing field, null or a number reads as false, so an item without
// sceneItemEnabled is taken as disabled.
bool flag(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A scene item as the walk names it: the scene or group that lists it, its id there, and, for
// a nested scene or group, what to list next. Its transform is only asked for once the
// facecam is found under it.
struct Holder {
  std::string list;  // the scene or group whose item it is
  int item_id = 0;
  std::string source_name;
  bool is_group = false;
};

SourceRole role_of(const Json& item) {
  // Tested before sourceType, so an item marked as a group stays a group whatever type it reports.
  if (flag(item, "isGroup")) return SourceRole::Group;
  const std::string type = text(item, "sourceType");
  if (type == "OBS_SOURCE_TYPE_SCENE") return SourceRole::Scene;
  if (type == "OBS_SOURCE_TYPE_INPUT") return SourceRole::Input;
  return SourceRole::Other;
}

class Walk {
 public:
  Walk(OBSClient& obs, std::string program) : obs_(obs), program_(std::move(program)) {}

  // The items of the program scene (no `container`) or of a nested scene or group, from the
  // top of the drawing order down. Items without a usable id are left out.
  std::vector<std::pair<Holder, ItemFacts>> operator()(const Holder* container) {
    // A container is listed under its own source name, which then becomes the `list` of each
    // Holder made below.
    const std::string scene = container ? container->source_name : program_;
    const bool group = container && container->is_group;
    Json list = obs_.call(group ? "GetGroupSceneItemList" : "GetSceneItemList",
                          Json{{"sceneName", scene}});
    std::vector<Json> items;
    if (list.contains("sceneItems") && list["sceneItems"].is_array())
      for (const Json& item : list["sceneItems"])
        if (item.is_object()) items.push_back(item);
    // OBS draws a scene's items from index 0 up: the last one drawn is on top of the others.
    std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
      // Indices 0, 2, 1 come out as 2, 1, 0. An item without an index counts as 0, and equal
      // indices keep the order of the reply.
      return number(a, "sceneItemIndex", 0) > number(b, "sceneItemIndex", 0);
    });
    std::vector<std::pair<Holder, ItemFacts>> out;
    for (const Json& item : items) {
      // whole() never returns a negative number read from the reply, so -1 can only mean a missing
      // or unusable id; 0 is a valid one.
      const int id = whole(item, "sceneItemId", -1);
      if (id < 0) continue;
      ItemFacts facts;
      facts.source_name = text(item, "sourceName");
      facts.enabled = flag(item, "sceneItemEnabled");
      facts.role = role_of(item);
      if (facts.role == SourceRole::Input) {
        facts.unversioned_kind = text(item, "unversionedInputKind");
        if (facts.unversioned_kind.empty())
          facts.unversioned_kind = unversioned_kind(text(item, "inputKind"));
      }
      // The Holder copies source_name before facts is emptied: std::move is only a cast, and the
      // move itself happens inside emplace_back, after both arguments exist.
      out.emplace_back(Holder{scene, id, facts.source_name, facts.role == SourceRole::Group},
                       std::move(facts));
    }
    return out;
  }

  Facecam found(const FacecamChoice<Holder>& choice) {
    const ItemTransform t = transform(choice.item);
    std::vector<ContainerItem> containers;
    // Goes through the containers backwards, so visible_area receives them in the reverse of the
    // order in which the choice holds them.
    for (auto h = choice.containers.rbegin(); h != choice.containers.rend(); ++h)
      containers.push_back(ContainerItem{transform(*h), h->is_group});
    const Json video = obs_.call("GetVideoSettings");
    const CanvasSize canvas{whole(video, "baseWidth", 0), whole(video, "baseHeight", 0)};
    return Facecam{choice.item.source_name, visible_area(t, containers, canvas)};
  }

 private:
  ItemTransform transform(const Holder& h) {
    // An item id means something only within the scene or group that lists it, so both go into the
    // request.
    Json reply = obs_.call("GetSceneItemTransform",
                           Json{{"sceneName", h.list}, {"sceneItemId", h.item_id}});
    auto it = reply.find("sceneItemTransform");
    return item_transform_from_json(it != reply.end() ? *it : Json::object());
  }

  OBSClient& obs_;
  std::string program_;
};

}  // namespace

// A field that is missing or has the wrong type keeps the default of ItemTransform, or 0 for crops
// and source sizes; an unknown bounds type becomes None.
ItemTransform item_transform_from_json(const Json& j) {
  ItemTransform t;
  if (!j.is_object()) return t;
  t.position_x = number(j, "positionX", t.position_x);
  t.position_y = number(j, "positionY", t.position_y);
  t.rotation = number(j, "rotation", t.rotation);
  t.scale_x = number(j, "scaleX", t.scale_x);
  t.scale_y = number(j, "scaleY", t.scale_y);
  t.alignment = static_cast<unsigned>(whole(j, "alignment", static_cast<int>(t.alignment)));
  t.bounds_type = bounds_type_from_name(text(j, "boundsType")).value_or(BoundsType::None);
  t.bounds_alignment =
      static_cast<unsigned>(whole(j, "boundsAlignment", static_cast<int>(t.bounds_alignment)));
  t.bounds_width = number(j, "boundsWidth", t.bounds_width);
  t.bounds_height = number(j, "boundsHeight", t.bounds_height);
  t.crop_left = whole(j, "cropLeft", 0);
  t.crop_right = whole(j, "cropRight", 0);
  t.crop_top = whole(j, "cropTop", 0);
  t.crop_bottom = whole(j, "cropBottom", 0);
  t.source_width = whole(j, "sourceWidth", 0);
  t.source_height = whole(j, "sourceHeight", 0);
  return t;
}

// Gives nothing when OBS names no program scene or no item qualifies. Nothing is caught here, so
// an exception from a request reaches the caller.
std::optional<Facecam> find_facecam(OBSClient& obs, const std::string& source_name) {
  const Json current = obs.call("GetCurrentProgramScene");
  const std::string scene = text(current, "currentProgramSceneName");
  if (scene.empty()) return std::nullopt;
  Walk walk(obs, scene);
  const std::optional<FacecamChoice<Holder>> choice = choose_facecam<Holder>(walk, source_name);
  if (!choice) return std::nullopt;
  return walk.found(*choice);
}

}  // namespace vextrel::desktop
