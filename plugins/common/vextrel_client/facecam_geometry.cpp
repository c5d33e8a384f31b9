#include "vextrel_client/facecam_geometry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace vextrel {
namespace {

// OBS works in single precision; so does everything here that it rounds.

// A float converted to a whole number as C does (towards zero), kept within int.
int truncated(float v) {
  if (std::isnan(v)) return 0;
  constexpr float lo = static_cast<float>(std::numeric_limits<int>::min());
  constexpr float hi = static_cast<float>(std::numeric_limits<int>::max());
  if (v <= lo) return std::numeric_limits<int>::min();
  if (v >= hi) return std::numeric_limits<int>::max();
  return static_cast<int>(v);
}

// libobs's add_alignment: the offset of an alignment point in a box of cx by cy whole
// pixels; the centre of an odd size is rounded towards zero.
void add_alignment(float& x, float& y, unsigned align, int cx, int cy) {
  if (align & ALIGN_RIGHT)
    x += static_cast<float>(cx);
  else if (!(align & ALIGN_LEFT))
    x += static_cast<float>(cx / 2);
  if (align & ALIGN_BOTTOM)
    y += static_cast<float>(cy);
  else if (!(align & ALIGN_TOP))
    y += static_cast<float>(cy / 2);
}

int cropped_size(int size, int low, int high) {
  const std::int64_t crop = std::int64_t{std::max(low, 0)} + std::max(high, 0);
  if (crop > size) return 2;
  return static_cast<int>(size - crop);
}

// How OBS draws an item: the cropped source (cx by cy pixels) is scaled by scale_x/y, moved
// so that `origin` sits on the item's position. A point p of the cropped source lands at
// p * scale - origin + position in the holder's coordinates.
struct Placement {
  int cx = 0, cy = 0;
  float scale_x = 1, scale_y = 1;
  float origin_x = 0, origin_y = 0;
};

// libobs's calculate_bounds_data: the scale that fits the cropped source into the box, and
// where it sits in the box.
void fit_into_bounds(const ItemTransform& t, Placement& p, int& box_cx, int& box_cy) {
  const float bx = static_cast<float>(t.bounds_width);
  const float by = static_cast<float>(t.bounds_height);
  const float cx = static_cast<float>(p.cx), cy = static_cast<float>(p.cy);
  float width = cx * std::fabs(p.scale_x);
  float height = cy * std::fabs(p.scale_y);
  const float item_aspect = width / height;
  const float bounds_aspect = bx / by;

  BoundsType type = t.bounds_type;
  if (type == BoundsType::MaxOnly && (width > bx || height > by)) type = BoundsType::ScaleInner;

  if (type == BoundsType::ScaleInner || type == BoundsType::ScaleOuter) {
    bool use_width = bounds_aspect < item_aspect;
    if (t.bounds_type == BoundsType::ScaleOuter) use_width = !use_width;
    const float mul = use_width ? bx / width : by / height;
    p.scale_x *= mul;
    p.scale_y *= mul;
  } else if (type == BoundsType::ScaleToWidth) {
    p.scale_x *= bx / width;
    p.scale_y *= bx / width;
  } else if (type == BoundsType::ScaleToHeight) {
    p.scale_x *= by / height;
    p.scale_y *= by / height;
  } else if (type == BoundsType::Stretch) {
    p.scale_x = bx / cx;
    p.scale_y = by / cy;
  }

  width = cx * p.scale_x;
  height = cy * p.scale_y;
  const float width_diff = bx - width;
  const float height_diff = by - height;
  box_cx = truncated(bx);
  box_cy = truncated(by);
  add_alignment(p.origin_x, p.origin_y, t.bounds_alignment, truncated(-width_diff),
                truncated(-height_diff));
}

// libobs's update_item_transform, for an item whose cropped source has an area.
Placement place(const ItemTransform& t) {
  Placement p;
  p.cx = cropped_width(t);
  p.cy = cropped_height(t);
  p.scale_x = static_cast<float>(t.scale_x);
  p.scale_y = static_cast<float>(t.scale_y);
  int box_cx = 0, box_cy = 0;
  if (t.bounds_type != BoundsType::None) {
    fit_into_bounds(t, p, box_cx, box_cy);
  } else {
    box_cx = truncated(static_cast<float>(p.cx) * p.scale_x);
    box_cy = truncated(static_cast<float>(p.cy) * p.scale_y);
  }
  add_alignment(p.origin_x, p.origin_y, t.alignment, box_cx, box_cy);
  return p;
}

// Where the rectangle `r` of the cropped source lands in the holder's coordinates.
Rect map_through(const Placement& p, const ItemTransform& t, const Rect& r) {
  const auto along = [](double from, double to, float scale, float origin, double position) {
    const double a = from * scale - origin + position;
    const double b = to * scale - origin + position;
    return std::pair{std::min(a, b), std::abs(b - a)};
  };
  const auto [x, w] = along(r.x, r.x + r.width, p.scale_x, p.origin_x, t.position_x);
  const auto [y, h] = along(r.y, r.y + r.height, p.scale_y, p.origin_y, t.position_y);
  return Rect{x, y, w, h};
}

// The part of `r` inside `limit`; nothing when no area is left.
std::optional<Rect> clipped(const Rect& r, const Rect& limit) {
  const double x0 = std::max(r.x, limit.x), y0 = std::max(r.y, limit.y);
  const double x1 = std::min(r.x + r.width, limit.x + limit.width);
  const double y1 = std::min(r.y + r.height, limit.y + limit.height);
  if (!(x1 > x0) || !(y1 > y0)) return std::nullopt;
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

bool has_crop(const ItemTransform& t) {
  return t.crop_left > 0 || t.crop_right > 0 || t.crop_top > 0 || t.crop_bottom > 0;
}

}  // namespace

std::optional<BoundsType> bounds_type_from_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, BoundsType>, 7> names{{
      {"OBS_BOUNDS_NONE", BoundsType::None},
      {"OBS_BOUNDS_STRETCH", BoundsType::Stretch},
      {"OBS_BOUNDS_SCALE_INNER", BoundsType::ScaleInner},
      {"OBS_BOUNDS_SCALE_OUTER", BoundsType::ScaleOuter},
      {"OBS_BOUNDS_SCALE_TO_WIDTH", BoundsType::ScaleToWidth},
      {"OBS_BOUNDS_SCALE_TO_HEIGHT", BoundsType::ScaleToHeight},
      {"OBS_BOUNDS_MAX_ONLY", BoundsType::MaxOnly},
  }};
  for (const auto& [text, type] : names)
    if (text == name) return type;
  return std::nullopt;
}

int cropped_width(const ItemTransform& t) {
  return cropped_size(std::max(t.source_width, 0), t.crop_left, t.crop_right);
}

int cropped_height(const ItemTransform& t) {
  return cropped_size(std::max(t.source_height, 0), t.crop_top, t.crop_bottom);
}

std::optional<Rect> drawn_rect(const ItemTransform& item) {
  if (item.rotation != 0) return std::nullopt;
  if (item.source_width <= 0 || item.source_height <= 0) {
    // Nothing drawn yet; a bounding box still says where the picture will go.
    if (item.bounds_type == BoundsType::None) return std::nullopt;
    const int box_cx = truncated(static_cast<float>(item.bounds_width));
    const int box_cy = truncated(static_cast<float>(item.bounds_height));
    if (box_cx <= 0 || box_cy <= 0) return std::nullopt;
    float ox = 0, oy = 0;
    add_alignment(ox, oy, item.alignment, box_cx, box_cy);
    return Rect{item.position_x - ox, item.position_y - oy, static_cast<double>(box_cx),
                static_cast<double>(box_cy)};
  }
  const Placement p = place(item);
  if (p.cx <= 0 || p.cy <= 0) return std::nullopt;  // OBS renders nothing then
  const Rect r = map_through(p, item, Rect{0, 0, static_cast<double>(p.cx),
                                           static_cast<double>(p.cy)});
  if (!(r.width > 0) || !(r.height > 0) || !std::isfinite(r.width) || !std::isfinite(r.height))
    return std::nullopt;
  return r;
}

std::optional<CanvasArea> visible_area(const ItemTransform& item,
                                       const std::vector<ContainerItem>& containers,
                                       CanvasSize canvas) {
  if (canvas.width <= 0 || canvas.height <= 0) return std::nullopt;
  std::optional<Rect> r = drawn_rect(item);
  for (const ContainerItem& c : containers) {
    if (!r) return std::nullopt;
    const ItemTransform& t = c.transform;
    // The container's own rectangle tells whether it shows at all (and rules out rotation).
    if (!drawn_rect(t) || t.source_width <= 0 || t.source_height <= 0) return std::nullopt;
    const Placement p = place(t);
    // Drawn through a picture of the cropped size: what lies outside it is cut off, and the
    // crop's top left corner becomes the picture's.
    if (!c.is_group || has_crop(t)) {
      const double left = std::max(t.crop_left, 0), top = std::max(t.crop_top, 0);
      r = clipped(*r, Rect{left, top, static_cast<double>(p.cx), static_cast<double>(p.cy)});
      if (!r) return std::nullopt;
      r->x -= left;
      r->y -= top;
    }
    r = map_through(p, t, *r);
  }
  if (!r) return std::nullopt;
  r = clipped(*r, Rect{0, 0, static_cast<double>(canvas.width), static_cast<double>(canvas.height)});
  if (!r) return std::nullopt;
  CanvasArea area;
  area.pixels = *r;
  area.normalised = Rect{r->x / canvas.width, r->y / canvas.height, r->width / canvas.width,
                         r->height / canvas.height};
  return area;
}

}  // namespace vextrel
