#include "vextrel_desktop/facecam_scene.h"

#include <algorithm>
#include <vector>

#include "vextrel_desktop/obsws.h"

namespace vextrel::desktop {
namespace {

// OBS keeps a scene from holding itself; this only bounds the walk should it ever meet a
// loop.
constexpr int MAX_NESTING = 16;

double number(const Json& object, const char* key, double fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

int whole(const Json& object, const char* key, int fallback) {
  const double v = number(object, key, fallback);
  return v >= 0 && v < 1e9 ? static_cast<int>(v) : fallback;
}

std::string text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A scene item on the way down from the program scene: the scene or group that lists it, and
// whether it is a group. Its transform is only asked for once a facecam is found under it.
struct Holder {
  std::string list;  // the scene or group whose item it is
  int item_id = 0;
  bool is_group = false;
};

class Walk {
 public:
  Walk(OBSClient& obs, const std::string& source_name) : obs_(obs), source_name_(source_name) {}

  // The first facecam in `scene` (a group when `group`), from the top of its drawing order.
  std::optional<Facecam> search(const std::string& scene, bool group, int depth) {
    Json list = obs_.call(group ? "GetGroupSceneItemList" : "GetSceneItemList",
                          Json{{"sceneName", scene}});
    std::vector<Json> items;
    if (list.contains("sceneItems") && list["sceneItems"].is_array())
      for (const Json& item : list["sceneItems"])
        if (item.is_object()) items.push_back(item);
    // OBS draws a scene's items from index 0 up: the last one drawn is on top of the others.
    // The walk goes from the top down, and into a nested scene or group where it sits in that
    // order, since everything in it is drawn there. The first camera met is the one the
    // viewer sees over any other (say, a second camera left in a corner under the gameplay).
    std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
      return number(a, "sceneItemIndex", 0) > number(b, "sceneItemIndex", 0);
    });
    for (const Json& item : items) {
      if (!flag(item, "sceneItemEnabled")) continue;
      const std::string name = text(item, "sourceName");
      const int id = whole(item, "sceneItemId", -1);
      if (id < 0) continue;
      if (is_facecam(item, name)) return found(Holder{scene, id, group}, name);
      const bool is_group = flag(item, "isGroup");
      const bool is_scene = text(item, "sourceType") == "OBS_SOURCE_TYPE_SCENE";
      if ((is_group || is_scene) && depth < MAX_NESTING) {
        holders_.push_back(Holder{scene, id, is_group});
        auto inside = search(name, is_group, depth + 1);
        holders_.pop_back();
        if (inside) return inside;
      }
    }
    return std::nullopt;
  }

 private:
  bool is_facecam(const Json& item, const std::string& name) const {
    if (!source_name_.empty() && name == source_name_) return true;
    if (text(item, "sourceType") != "OBS_SOURCE_TYPE_INPUT") return false;
    std::string kind = text(item, "unversionedInputKind");
    if (kind.empty()) kind = unversioned_kind(text(item, "inputKind"));
    return is_webcam_kind(kind);
  }

  ItemTransform transform(const Holder& h) {
    Json reply = obs_.call("GetSceneItemTransform",
                           Json{{"sceneName", h.list}, {"sceneItemId", h.item_id}});
    auto it = reply.find("sceneItemTransform");
    return item_transform_from_json(it != reply.end() ? *it : Json::object());
  }

  Facecam found(const Holder& item, const std::string& name) {
    const ItemTransform t = transform(item);
    std::vector<ContainerItem> containers;
    for (auto h = holders_.rbegin(); h != holders_.rend(); ++h)
      containers.push_back(ContainerItem{transform(*h), h->is_group});
    const Json video = obs_.call("GetVideoSettings");
    const CanvasSize canvas{whole(video, "baseWidth", 0), whole(video, "baseHeight", 0)};
    return Facecam{name, visible_area(t, containers, canvas)};
  }

  OBSClient& obs_;
  const std::string& source_name_;
  std::vector<Holder> holders_;  // the nested scenes and groups above, outermost first
};

}  // namespace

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

std::optional<Facecam> find_facecam(OBSClient& obs, const std::string& source_name) {
  const Json current = obs.call("GetCurrentProgramScene");
  const std::string scene = text(current, "currentProgramSceneName");
  if (scene.empty()) return std::nullopt;
  return Walk(obs, source_name).search(scene, false, 0);
}

}  // namespace vextrel::desktop
