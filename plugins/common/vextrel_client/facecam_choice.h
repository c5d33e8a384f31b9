// Which scene item of OBS's program scene is the facecam: the one rule by which both the
// desktop application (over obs-websocket) and the OBS plugin (through libobs) choose it.
// Each side lists the items it sees its own way; the choice itself is made here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vextrel {

// What a scene item's source is, as far as the choice goes.
enum class SourceRole {
  Input,  // an input (a camera, a colour source, a browser source, …)
  Scene,  // a nested scene
  Group,  // a group
  Other,  // a transition, a filter or anything else
};

// What the choice looks at in one scene item.
struct ItemFacts {
  std::string source_name;
  bool enabled = false;  // OBS shows it ("sceneItemEnabled", obs_sceneitem_visible)
  SourceRole role = SourceRole::Other;
  std::string unversioned_kind;  // an input's kind without its version suffix
};

// OBS keeps a scene from holding itself; this only bounds the walk should it ever meet a
// loop: scenes and groups deeper than this are not looked into.
inline constexpr int MAX_FACECAM_NESTING = 16;

// Whether the item itself is the facecam: its source is named `facecam_source` (when that is
// not empty; any source, a scene or group too), or it is an input of a camera kind
// (vextrel_client/webcam_kind.h). Whether it is enabled is not looked at here.
bool is_facecam_item(const ItemFacts& item, std::string_view facecam_source);

// Where the chosen item sits: the item, and the nested scenes and groups it is in, from the
// program scene's own item down (empty for an item of the program scene itself).
template <class Item>
struct FacecamChoice {
  Item item;
  std::vector<Item> containers;  // outermost first
};

// The facecam of the program scene: the topmost enabled item that is_facecam_item, nested
// scenes and groups included where they sit in the drawing order (only enabled ones are
// looked into, since everything in them is drawn there). The first one met is the one the
// viewer sees over any other, so a camera drawn over the named source wins over it, and
// without the named source in the scene the topmost camera is the facecam. Nothing when
// there is none.
//
// `list(container)` gives the items of the program scene (`container` null) or of the nested
// scene or group `*container`, each with its facts, from the top of the drawing order down
// (the last one OBS draws first).
template <class Item, class List>
std::optional<FacecamChoice<Item>> choose_facecam(List&& list, std::string_view facecam_source);

// ---------------------------------------------------------------------------------------------

namespace facecam_choice_detail {

template <class Item, class List>
bool search(List& list, const Item* container, std::string_view facecam_source, int depth,
            FacecamChoice<Item>& path) {
  std::vector<std::pair<Item, ItemFacts>> items = list(container);
  for (auto& [item, facts] : items) {
    if (!facts.enabled) continue;
    if (is_facecam_item(facts, facecam_source)) {
      path.item = std::move(item);
      return true;
    }
    const bool holds_items = facts.role == SourceRole::Scene || facts.role == SourceRole::Group;
    if (!holds_items || depth >= MAX_FACECAM_NESTING) continue;
    path.containers.push_back(item);
    if (search(list, &path.containers.back(), facecam_source, depth + 1, path)) return true;
    path.containers.pop_back();
  }
  return false;
}

}  // namespace facecam_choice_detail

template <class Item, class List>
std::optional<FacecamChoice<Item>> choose_facecam(List&& list, std::string_view facecam_source) {
  FacecamChoice<Item> path{};
  if (!facecam_choice_detail::search<Item>(list, static_cast<const Item*>(nullptr), facecam_source,
                                           0, path))
    return std::nullopt;
  return path;
}

}  // namespace vextrel
