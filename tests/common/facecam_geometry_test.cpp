#include "vextrel_client/facecam_geometry.h"

#include <gtest/gtest.h>

#include <string>

namespace vextrel {
namespace {

constexpr double EPS = 1e-3;

ItemTransform source(int w, int h) {
  ItemTransform t;
  t.source_width = w;
  t.source_height = h;
  return t;
}

ItemTransform at(ItemTransform t, double x, double y, unsigned align) {
  t.position_x = x;
  t.position_y = y;
  t.alignment = align;
  return t;
}

ItemTransform scaled(ItemTransform t, double sx, double sy) {
  t.scale_x = sx;
  t.scale_y = sy;
  return t;
}

ItemTransform cropped(ItemTransform t, int left, int right, int top, int bottom) {
  t.crop_left = left;
  t.crop_right = right;
  t.crop_top = top;
  t.crop_bottom = bottom;
  return t;
}

ItemTransform boxed(ItemTransform t, BoundsType type, double w, double h, unsigned align) {
  t.bounds_type = type;
  t.bounds_width = w;
  t.bounds_height = h;
  t.bounds_alignment = align;
  return t;
}

void expect_rect(const std::optional<Rect>& got, const Rect& want, const std::string& what) {
  ASSERT_TRUE(got) << what;
  EXPECT_NEAR(got->x, want.x, EPS) << what;
  EXPECT_NEAR(got->y, want.y, EPS) << what;
  EXPECT_NEAR(got->width, want.width, EPS) << what;
  EXPECT_NEAR(got->height, want.height, EPS) << what;
}

constexpr unsigned TL = ALIGN_TOP | ALIGN_LEFT;
constexpr unsigned CENTRE = 0;

TEST(FacecamGeometry, DrawnRectangles) {
  struct Case {
    std::string what;
    ItemTransform t;
    Rect want;
  } cases[] = {
      {"top left, unscaled", at(source(200, 100), 10, 20, TL), {10, 20, 200, 100}},
      // The centre of an odd size is a whole pixel, rounded down: 201 / 2 = 100.
      {"centred, odd size", at(source(201, 101), 100, 100, CENTRE), {0, 50, 201, 101}},
      {"bottom right, half size", at(scaled(source(200, 100), 0.5, 0.5), 640, 360,
                                     ALIGN_BOTTOM | ALIGN_RIGHT),
       {540, 310, 100, 50}},
      {"right, vertically centred", at(source(200, 100), 640, 180, ALIGN_RIGHT),
       {440, 130, 200, 100}},
      // The scaled size is cut to whole pixels before it is halved: 151.5 -> 151 -> 75.
      {"centred, fractional scale", at(scaled(source(101, 51), 1.5, 1.5), 100, 100, CENTRE),
       {25, 62, 151.5, 76.5}},
      // Crop first, then scale: (200 - 20 - 30) x (100 - 10) at twice the size.
      {"crop then scale", at(scaled(cropped(source(200, 100), 20, 30, 10, 0), 2, 2), 0, 0, TL),
       {0, 0, 300, 180}},
      // More crop than picture leaves OBS's 2 pixels.
      {"crop larger than the width", at(cropped(source(100, 100), 60, 60, 0, 0), 5, 5, TL),
       {5, 5, 2, 100}},
      // A negative scale mirrors the picture to the other side of its position.
      {"mirrored", at(scaled(source(200, 100), -1, 1), 300, 0, TL), {100, 0, 200, 100}},
      // The item's own scale does not count.
      {"stretch", at(boxed(scaled(source(200, 100), 3, 3), BoundsType::Stretch, 320, 240, CENTRE),
                     10, 10, TL),
       {10, 10, 320, 240}},
      // 1920x1080 in 400x400: 400x225, centred in the box: (400 - 225) = 175 -> 87 above.
      {"scale inner, centred in the box",
       at(boxed(source(1920, 1080), BoundsType::ScaleInner, 400, 400, CENTRE), 0, 0, TL),
       {0, 87, 400, 225}},
      {"scale inner, at the box's bottom",
       at(boxed(source(1920, 1080), BoundsType::ScaleInner, 400, 400, ALIGN_BOTTOM), 0, 0, TL),
       {0, 175, 400, 225}},
      // Covers the box: 711.1x400, 311.1 wider, of which 155 stick out on the left.
      {"scale outer, centred in the box",
       at(boxed(source(1920, 1080), BoundsType::ScaleOuter, 400, 400, CENTRE), 0, 0, TL),
       {-155, 0, 1920 * 400.0 / 1080, 400}},
      {"scale to width",
       at(boxed(source(200, 100), BoundsType::ScaleToWidth, 300, 300, TL), 50, 60, TL),
       {50, 60, 300, 150}},
      // 600 wide in a box of 300, right edges together.
      {"scale to height, at the box's right",
       at(boxed(source(200, 100), BoundsType::ScaleToHeight, 300, 300, ALIGN_RIGHT | ALIGN_TOP),
          0, 0, TL),
       {-300, 0, 600, 300}},
      // 0.6 in single precision is a little more: 60.000004 wide, 39.999996 left over, cut to
      // 39 (OBS 29 draws it there too).
      {"scale to height, rounding of what is left over",
       at(boxed(source(100, 50), BoundsType::ScaleToHeight, 100, 30, ALIGN_RIGHT), 150, 300, TL),
       {189, 300, 60, 30}},
      {"max only, fits: own size, centred in the box",
       at(boxed(source(200, 100), BoundsType::MaxOnly, 400, 400, CENTRE), 0, 0, TL),
       {100, 150, 200, 100}},
      {"max only, too large: shrunk as scale inner",
       at(boxed(source(800, 400), BoundsType::MaxOnly, 400, 400, CENTRE), 0, 0, TL),
       {0, 100, 400, 200}},
      // Mirrored in a box: where the unmirrored picture would be (OBS 29 draws it there).
      {"mirrored in a box",
       at(boxed(scaled(source(40, 20), -1, 1), BoundsType::ScaleInner, 80, 80, CENTRE), 520, 100,
          TL),
       {520, 120, 80, 40}},
      {"mirrored and stretched: the box",
       at(boxed(scaled(source(40, 20), -1, 1), BoundsType::Stretch, 60, 30, CENTRE), 420, 120, TL),
       {420, 120, 60, 30}},
      // The item's alignment places the box; the box's alignment the picture in it.
      {"box at the bottom right",
       at(boxed(source(200, 100), BoundsType::Stretch, 400, 300, TL), 640, 360,
          ALIGN_BOTTOM | ALIGN_RIGHT),
       {240, 60, 400, 300}},
      {"crop inside a box",
       at(boxed(cropped(source(400, 200), 100, 100, 0, 0), BoundsType::ScaleInner, 100, 100, TL),
          0, 0, TL),
       {0, 0, 100, 100}},
      // A camera that has no picture yet: the box the user gave it.
      {"no picture yet, in a box",
       at(boxed(source(0, 0), BoundsType::ScaleInner, 320, 180, CENTRE), 640, 360,
          ALIGN_BOTTOM | ALIGN_RIGHT),
       {320, 180, 320, 180}},
  };
  for (const Case& c : cases) expect_rect(drawn_rect(c.t), c.want, c.what);
}

TEST(FacecamGeometry, NothingDrawn) {
  ItemTransform rotated = source(200, 100);
  rotated.rotation = 90;
  EXPECT_FALSE(drawn_rect(rotated));
  EXPECT_FALSE(drawn_rect(source(0, 0)));                             // no picture, no box
  EXPECT_FALSE(drawn_rect(cropped(source(100, 100), 50, 50, 0, 0)));  // cropped to nothing
  EXPECT_FALSE(drawn_rect(scaled(source(100, 100), 0, 1)));
  EXPECT_EQ(cropped_width(cropped(source(100, 100), 50, 50, 0, 0)), 0);
  EXPECT_EQ(cropped_width(cropped(source(100, 100), 60, 50, 0, 0)), 2);
  EXPECT_EQ(cropped_height(cropped(source(100, 100), 0, 0, -5, 10)), 90);  // below 0 counts 0
}

TEST(FacecamGeometry, BoundsTypeNames) {
  EXPECT_EQ(bounds_type_from_name("OBS_BOUNDS_NONE"), BoundsType::None);
  EXPECT_EQ(bounds_type_from_name("OBS_BOUNDS_STRETCH"), BoundsType::Stretch);
  EXPECT_EQ(bounds_type_from_name("OBS_BOUNDS_SCALE_INNER"), BoundsType::ScaleInner);
  EXPECT_EQ(bounds_type_from_name("OBS_BOUNDS_SCALE_OUTER"), BoundsType::ScaleOuter);
  EXPECT_EQ(bounds_type_from_name("OBS_BOUNDS_SCALE_TO_WIDTH"), BoundsType::ScaleToWidth);
  EXPECT_EQ(bounds_type_from_name("OBS_BOUNDS_SCALE_TO_HEIGHT"), BoundsType::ScaleToHeight);
  EXPECT_EQ(bounds_type_from_name("OBS_BOUNDS_MAX_ONLY"), BoundsType::MaxOnly);
  EXPECT_EQ(bounds_type_from_name("obs_bounds_none"), std::nullopt);
  EXPECT_EQ(bounds_type_from_name(""), std::nullopt);
}

constexpr CanvasSize CANVAS{640, 360};

TEST(FacecamGeometry, ClippedToTheCanvasAndNormalised) {
  auto area = visible_area(at(source(200, 100), 600, 300, TL), {}, CANVAS);
  ASSERT_TRUE(area);
  expect_rect(area->pixels, {600, 300, 40, 60}, "pixels");
  expect_rect(area->normalised, {600.0 / 640, 300.0 / 360, 40.0 / 640, 60.0 / 360}, "fractions");

  EXPECT_FALSE(visible_area(at(source(200, 100), 640, 0, TL), {}, CANVAS));  // just off
  EXPECT_FALSE(visible_area(at(source(200, 100), 0, 0, TL), {}, CanvasSize{0, 0}));
}

// A camera in a nested scene: the scene (the canvas's size) shows at half size in the bottom
// right corner with 40 pixels cut off its left; the camera in it is centred on (100, 60),
// cropped and at twice its size, and sticks out of the scene's top left.
TEST(FacecamGeometry, InsideANestedScene) {
  const ItemTransform nest = at(scaled(cropped(source(640, 360), 40, 0, 0, 0), 0.5, 0.5), 600,
                                340, ALIGN_BOTTOM | ALIGN_RIGHT);
  const ItemTransform cam =
      at(scaled(cropped(source(200, 100), 20, 0, 10, 0), 2, 2), 100, 60, CENTRE);
  // The camera in the scene: 360x180 from (-80, -30); the scene's visible part is x 40..640,
  // which leaves x 40..280, y 0..150: on the canvas from (300, 160), 120x75.
  expect_rect(drawn_rect(cam), {-80, -30, 360, 180}, "in the nested scene");
  auto area = visible_area(cam, {ContainerItem{nest, false}}, CANVAS);
  ASSERT_TRUE(area);
  expect_rect(area->pixels, {300, 160, 120, 75}, "on the canvas");
  expect_rect(area->normalised, {300.0 / 640, 160.0 / 360, 120.0 / 640, 75.0 / 360},
              "fractions");

  // Entirely in the part the scene's crop cuts away.
  EXPECT_FALSE(visible_area(at(source(30, 30), 0, 0, TL), {ContainerItem{nest, false}}, CANVAS));

  ItemTransform turned = nest;
  turned.rotation = 45;
  EXPECT_FALSE(visible_area(cam, {ContainerItem{turned, false}}, CANVAS));
}

TEST(FacecamGeometry, GroupsClipOnlyWithACrop) {
  const ItemTransform group = at(source(300, 200), 100, 100, TL);
  const ItemTransform cam = at(source(100, 100), -50, 0, TL);
  auto area = visible_area(cam, {ContainerItem{group, true}}, CANVAS);
  ASSERT_TRUE(area);
  expect_rect(area->pixels, {50, 100, 100, 100}, "a group draws its items as they are");

  area = visible_area(cam, {ContainerItem{group, false}}, CANVAS);
  ASSERT_TRUE(area);
  expect_rect(area->pixels, {100, 100, 50, 100}, "a scene cuts off what lies outside it");

  area = visible_area(cam, {ContainerItem{cropped(group, 0, 0, 0, 150), true}}, CANVAS);
  ASSERT_TRUE(area);
  expect_rect(area->pixels, {100, 100, 50, 50}, "a cropped group");
}

TEST(FacecamGeometry, ContainersInContainers) {
  // Innermost first: a scene at half size at (320, 0), inside a group at (0, 180).
  const ItemTransform inner = at(scaled(source(640, 360), 0.5, 0.5), 320, 0, TL);
  const ItemTransform outer = at(source(640, 180), 0, 180, TL);
  auto area = visible_area(at(source(100, 100), 0, 0, TL),
                           {ContainerItem{inner, false}, ContainerItem{outer, true}}, CANVAS);
  ASSERT_TRUE(area);
  expect_rect(area->pixels, {320, 180, 50, 50}, "two levels");
}

}  // namespace
}  // namespace vextrel
