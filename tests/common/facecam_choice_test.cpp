/*
 * Builds scenes as trees of nodes and checks which item choose_facecam picks as the facecam.
 * chosen() gives it a callback that lists the items of one container at a time, and turns the
 * answer into a path, so a test sees both the item and how it was reached. The table covers what
 * wins by place, name, kind and visibility; the last test covers how deep the search goes.
 */
#include "vextrel_client/facecam_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vextrel {
namespace {

// A scene as OBS draws it: its items from the top down.
struct Node {
  std::string name;
  // A camera kind counts only with the Input role: the table has a v4l2_input item of another role
  // that is passed over.
  SourceRole role = SourceRole::Input;
  std::string kind;
  bool enabled = true;
  std::vector<Node> items;
};

Node input(std::string name, std::string kind, bool enabled = true) {
  return Node{std::move(name), SourceRole::Input, std::move(kind), enabled, {}};
}
Node holder(SourceRole role, std::string name, std::vector<Node> items, bool enabled = true) {
  return Node{std::move(name), role, "", enabled, std::move(items)};
}
// CAM counts as a camera by its kind. PHONE does not and is picked only when its name is asked
// for; GAME is neither.
const Node CAM = input("Cam", "v4l2_input");
const Node PHONE = input("Phone", "ndi_source");
const Node GAME = input("Game", "xcomposite_input");

// The chosen item's name with the containers it is in: "Nested/Group/Cam"; "" for none.
std::string chosen(const Node& program, std::string_view facecam_source) {
  auto list = [&](const Node* const* container) {
    // A null container asks for the program scene itself. The handles are pointers into program,
    // which outlives the search.
    const Node& scene = container ? **container : program;
    std::vector<std::pair<const Node*, ItemFacts>> items;
    for (const Node& n : scene.items)
      items.emplace_back(&n, ItemFacts{n.name, n.enabled, n.role, n.kind});
    return items;
  };
  auto choice = choose_facecam<const Node*>(list, facecam_source);
  if (!choice) return "";
  std::string path;
  // The containers come outermost first.
  for (const Node* c : choice->containers) path += c->name + "/";
  return path + choice->item->name;
}

TEST(FacecamChoice, TheTopmostCameraOrNamedSourceWins) {
  using R = SourceRole;
  // Height decides between a camera and the named source: whichever is further up wins. A hidden
  // item is skipped, and a hidden group with all it holds.
  struct Case {
    const char* what;
    Node program;
    const char* facecam_source;
    const char* expected;
  } cases[] = {
      {"a camera", holder(R::Scene, "", {GAME, CAM}), "", "Cam"},
      {"no camera", holder(R::Scene, "", {GAME, PHONE}), "", ""},
      {"the named source over the camera", holder(R::Scene, "", {PHONE, GAME, CAM}), "Phone",
       "Phone"},
      {"a camera over the named source", holder(R::Scene, "", {CAM, PHONE}), "Phone", "Cam"},
      {"the named source not in the scene", holder(R::Scene, "", {GAME, CAM}), "Phone", "Cam"},
      {"the named source hidden", holder(R::Scene, "", {input("Phone", "ndi_source", false), CAM}),
       "Phone", "Cam"},
      {"a hidden camera", holder(R::Scene, "", {input("Cam", "v4l2_input", false)}), "", ""},
      {"a camera kind that is no input",
       holder(R::Scene, "", {Node{"Cam", R::Other, "v4l2_input", true, {}}}), "", ""},
      {"no name matches a nameless item", holder(R::Scene, "", {input("", "ndi_source")}), "", ""},
      {"in a group in a nested scene",
       holder(R::Scene, "", {GAME, holder(R::Scene, "Nested", {holder(R::Group, "Group", {CAM})})}),
       "", "Nested/Group/Cam"},
      {"the named source in a group under a camera",
       holder(R::Scene, "", {holder(R::Group, "Group", {PHONE}), CAM}), "Phone", "Group/Phone"},
      {"a hidden group is not looked into",
       holder(R::Scene, "", {holder(R::Group, "Group", {PHONE}, false), CAM}), "Phone", "Cam"},
      {"a named scene is the facecam itself",
       holder(R::Scene, "", {holder(R::Scene, "Cam scene", {GAME, CAM})}), "Cam scene",
       "Cam scene"},
  };
  for (const Case& c : cases) EXPECT_EQ(chosen(c.program, c.facecam_source), c.expected) << c.what;
}

TEST(FacecamChoice, ScenesDeeperThanTheLimitAreNotLookedInto) {
  // Wraps the camera in depth scenes below the program scene: 2 gives S/S/Cam.
  auto nested = [](int depth) {
    Node n = CAM;
    for (int i = 0; i < depth; ++i) n = holder(SourceRole::Scene, "S", {n});
    return holder(SourceRole::Scene, "", {n});
  };
  EXPECT_NE(chosen(nested(MAX_FACECAM_NESTING), ""), "");
  EXPECT_EQ(chosen(nested(MAX_FACECAM_NESTING + 1), ""), "");
}

}  // namespace
}  // namespace vextrel
