/*
 * Checks two readings of what OBS reports: source kind names and scene item transforms. Kinds are
 * tested in two independent steps, cutting off a trailing version and matching the rest against
 * the known camera kinds. The transform tests parse a JSON object into an ItemTransform and
 * compare its fields, then do the same with unusable input to show which defaults remain.
 */
#include "vextrel_desktop/facecam_scene.h"

#include <gtest/gtest.h>

namespace vextrel::desktop {
namespace {

// A version is cut only when text stands before "_v" and only a number after it; otherwise the
// kind comes back unchanged.
TEST(FacecamScene, KindsWithoutTheirVersion) {
  EXPECT_EQ(unversioned_kind("color_source_v3"), "color_source");
  EXPECT_EQ(unversioned_kind("av_capture_input_v2"), "av_capture_input");
  EXPECT_EQ(unversioned_kind("v4l2_input"), "v4l2_input");
  EXPECT_EQ(unversioned_kind("pipewire-camera-source"), "pipewire-camera-source");
  EXPECT_EQ(unversioned_kind("my_v"), "my_v");          // no number after it
  EXPECT_EQ(unversioned_kind("a_vision"), "a_vision");  // not a version
  EXPECT_EQ(unversioned_kind("_v2"), "_v2");            // nothing before it
  EXPECT_EQ(unversioned_kind(""), "");
}

TEST(FacecamScene, CameraKinds) {
  for (const char* kind : {"dshow_input", "macos-avcapture", "macos-avcapture-fast",
                           "av_capture_input", "v4l2_input", "pipewire-camera-source"})
    EXPECT_TRUE(is_webcam_kind(kind)) << kind;
  // The match is exact: "v4l2_input_v2" fails although "v4l2_input" passes, so a versioned kind
  // has to go through unversioned_kind first.
  for (const char* kind : {"color_source", "v4l2_input_v2", "image_source", "scene", ""})
    EXPECT_FALSE(is_webcam_kind(kind)) << kind;
}

// The object as OBS 29's obs-websocket sends it.
TEST(FacecamScene, TransformFromObsWebsocket) {
  const Json j = parse_json(R"({
    "alignment": 10, "boundsAlignment": 8, "boundsHeight": 90.0,
    "boundsType": "OBS_BOUNDS_SCALE_INNER", "boundsWidth": 160.0, "cropBottom": 4,
    "cropLeft": 40, "cropRight": 2, "cropTop": 3, "height": 180.0, "positionX": 600.0,
    "positionY": 340.5, "rotation": 0.0, "scaleX": 0.5, "scaleY": -0.25,
    "sourceHeight": 360.0, "sourceWidth": 640.0, "width": 320.0})");
  const ItemTransform t = item_transform_from_json(j);
  // The alignment is a set of bits: 10 is 8 (bottom) plus 2 (right).
  EXPECT_EQ(t.alignment, ALIGN_BOTTOM | ALIGN_RIGHT);
  EXPECT_EQ(t.bounds_alignment, ALIGN_BOTTOM);
  EXPECT_EQ(t.bounds_type, BoundsType::ScaleInner);
  EXPECT_DOUBLE_EQ(t.bounds_width, 160);
  EXPECT_DOUBLE_EQ(t.bounds_height, 90);
  EXPECT_EQ(t.crop_left, 40);
  EXPECT_EQ(t.crop_right, 2);
  EXPECT_EQ(t.crop_top, 3);
  EXPECT_EQ(t.crop_bottom, 4);
  EXPECT_DOUBLE_EQ(t.position_x, 600);
  EXPECT_DOUBLE_EQ(t.position_y, 340.5);
  EXPECT_DOUBLE_EQ(t.scale_x, 0.5);
  // The sign of a scale must survive parsing.
  EXPECT_DOUBLE_EQ(t.scale_y, -0.25);
  EXPECT_EQ(t.source_width, 640);
  EXPECT_EQ(t.source_height, 360);

  // What is missing or of another type keeps the defaults.
  const ItemTransform d =
      item_transform_from_json(parse_json(R"({"boundsType": "OBS_BOUNDS_NEW", "scaleX": "2"})"));
  // An unknown bounds name becomes None, and the string "2" is not converted to a number, so
  // scale_x stays 1.
  EXPECT_EQ(d.bounds_type, BoundsType::None);
  EXPECT_DOUBLE_EQ(d.scale_x, 1);
  EXPECT_EQ(d.alignment, ALIGN_TOP | ALIGN_LEFT);
  EXPECT_EQ(d.source_width, 0);
  EXPECT_EQ(item_transform_from_json(Json()).source_width, 0);
}

}  // namespace
}  // namespace vextrel::desktop
