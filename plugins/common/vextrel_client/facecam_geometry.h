// Where a scene item shows on OBS Studio's canvas: the rectangle OBS 29 draws it in, from the
// transform obs-websocket 5 reports for it (GetSceneItemTransform) and those of the items it
// sits in (a nested scene, a group). Plain arithmetic, the same on every system; it follows
// libobs's update_item_transform and render_item, including where they round.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace vextrel {

// How an item with a bounding box fits its source into it (obs-websocket's boundsType names
// these "OBS_BOUNDS_NONE" … "OBS_BOUNDS_MAX_ONLY").
enum class BoundsType {
  None,           // no box: the source's cropped size times the scale
  Stretch,        // fills the box, aspect ratio not kept (the item's scale is ignored)
  ScaleInner,     // the largest size with the source's aspect ratio that fits in the box
  ScaleOuter,     // the smallest size with the source's aspect ratio that covers the box
  ScaleToWidth,   // the box's width, the source's aspect ratio
  ScaleToHeight,  // the box's height, the source's aspect ratio
  MaxOnly,        // the item's own scale, shrunk as ScaleInner when it does not fit
};

// The bounds type an obs-websocket name stands for; nothing for an unknown name.
std::optional<BoundsType> bounds_type_from_name(std::string_view name);

// Alignment bits, as OBS stores them. No horizontal (vertical) bit means centred.
inline constexpr unsigned ALIGN_LEFT = 1;
inline constexpr unsigned ALIGN_RIGHT = 2;
inline constexpr unsigned ALIGN_TOP = 4;
inline constexpr unsigned ALIGN_BOTTOM = 8;

// One scene item's transform, in the units obs-websocket reports: pixels of the scene the
// item is in (for a group: of the group), degrees, and the source's own size before the crop.
struct ItemTransform {
  double position_x = 0, position_y = 0;
  double rotation = 0;
  double scale_x = 1, scale_y = 1;
  unsigned alignment = ALIGN_LEFT | ALIGN_TOP;
  BoundsType bounds_type = BoundsType::None;
  unsigned bounds_alignment = 0;
  double bounds_width = 0, bounds_height = 0;
  int crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  int source_width = 0, source_height = 0;
};

// An item that holds others: a nested scene or a group.
struct ContainerItem {
  ItemTransform transform;
  // A group draws its items straight into its parent: only a crop of its own clips them.
  // A nested scene is always drawn through a picture of its own size, so its items show only
  // inside its (cropped) size.
  bool is_group = false;
};

// An axis-aligned rectangle: x, y is its top left corner.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

// A source's size after the item's crop, as OBS computes it: width minus left and right crop
// (2 when the crop is larger than the width; 0 when it is exactly as large), the same for the
// height. Crops below 0 count as 0.
int cropped_width(const ItemTransform& t);
int cropped_height(const ItemTransform& t);

// Where OBS draws the item's cropped source, in the coordinates of the scene (or group) that
// holds it. Nothing when it is rotated (a rotation other than 0) or when OBS draws nothing of
// it (a crop that leaves no width or height, a scale of 0). A source of no size (a camera
// that delivers no picture yet) gives nothing without a bounding box, and with one that box,
// placed by the item's alignment: the area the user gave it, where its picture will go. The
// width and height are never negative (a negative scale mirrors the picture to the other
// side of the item's position).
std::optional<Rect> drawn_rect(const ItemTransform& item);

// The canvas: GetVideoSettings' baseWidth and baseHeight.
struct CanvasSize {
  int width = 0, height = 0;
};

// The part of the canvas an item shows in.
struct CanvasArea {
  Rect pixels;      // canvas pixels
  Rect normalised;  // fractions 0..1 of the canvas width and height
};

// The visible rectangle of `item` on the canvas, through the containers it sits in
// (`containers`, innermost first; empty for an item of the program scene itself), clipped to
// every container's visible part and to the canvas. Nothing when the item or a container is
// rotated, when nothing of it is left on the canvas, or when the canvas has no area.
std::optional<CanvasArea> visible_area(const ItemTransform& item,
                                       const std::vector<ContainerItem>& containers,
                                       CanvasSize canvas);

}  // namespace vextrel
