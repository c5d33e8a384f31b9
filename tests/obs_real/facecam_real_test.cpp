// The facecam's rectangle against what the real OBS Studio draws: a scene built through
// obs-websocket, the rectangle the scene walk computes, and OBS's own screenshot of the
// program scene, whose pixels inside the rectangle have the facecam's colour and just outside
// do not. OBS runs in a network namespace with only loopback, as in obs_real_test.cpp.
#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/real_obs.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/xvfb.h"
#include "vextrel_desktop/facecam_scene.h"
#include "vextrel_desktop/obs_folders.h"
#include "vextrel_desktop/obs_websocket_config.h"
#include "vextrel_desktop/obsws.h"
#include "vextrel_platform/process.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ObsStudio;
using testing::TempDir;
using testing::wait_until;

constexpr int CANVAS_W = 640, CANVAS_H = 360;

// Colours as color_source_v3 takes them: 0xAABBGGRR.
constexpr long long RED = 0xFF0000FF, GREEN = 0xFF00FF00, BLUE = 0xFFFF0000;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

bool reddish(Rgb p) { return p.r > 200 && p.g < 60 && p.b < 60; }
bool greenish(Rgb p) { return p.g > 200 && p.r < 60 && p.b < 60; }

// The program output as OBS renders it, canvas-sized, as RGB pixels (by the FFmpeg CLI).
class Screenshot {
 public:
  Screenshot(OBSClient& obs, const std::string& scene, const fs::path& dir) {
    const fs::path png = dir / "shot.png";
    obs.call("SaveSourceScreenshot", Json{{"sourceName", scene},
                                          {"imageFormat", "png"},
                                          {"imageFilePath", png.string()},
                                          {"imageWidth", CANVAS_W},
                                          {"imageHeight", CANVAS_H}});
    ProcessOptions o;
    o.timeout = 30;
    ProcessResult r = run_process({"ffmpeg", "-v", "error", "-i", png.string(), "-f", "rawvideo",
                                   "-pix_fmt", "rgb24", "-"},
                                  o);
    rgb_ = r.out;
    if (rgb_.size() != static_cast<std::size_t>(CANVAS_W * CANVAS_H * 3))
      throw std::runtime_error("the screenshot did not decode: " + r.err);
  }

  bool operator==(const Screenshot& other) const { return rgb_ == other.rgb_; }

  Rgb at(double x, double y) const {
    const int xi = static_cast<int>(std::floor(x)), yi = static_cast<int>(std::floor(y));
    if (xi < 0 || yi < 0 || xi >= CANVAS_W || yi >= CANVAS_H) return {};
    const std::size_t i = (static_cast<std::size_t>(yi) * CANVAS_W + xi) * 3;
    return {static_cast<unsigned char>(rgb_[i]), static_cast<unsigned char>(rgb_[i + 1]),
            static_cast<unsigned char>(rgb_[i + 2])};
  }

 private:
  std::string rgb_;
};

std::string describe(const Rect& r) {
  return "(" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.width) +
         " x " + std::to_string(r.height) + ")";
}

bool whole_number(double v) { return std::abs(v - std::round(v)) < 1e-6; }

// The rectangle's colour 2 pixels in from each corner and at its centre; another colour
// 2 pixels out from the middle of each edge. An edge on a whole pixel is also looked at to
// the pixel: the first pixel in has the colour, the one next to it outside does not.
void expect_drawn_exactly_there(const Screenshot& shot, const Rect& r, bool (*colour)(Rgb),
                                const std::string& what) {
  const double x0 = r.x, y0 = r.y, x1 = r.x + r.width, y1 = r.y + r.height;
  const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  std::vector<std::pair<double, double>> inside = {
      {x0 + 2, y0 + 2}, {x1 - 3, y0 + 2}, {x0 + 2, y1 - 3}, {x1 - 3, y1 - 3}, {cx, cy}};
  std::vector<std::pair<double, double>> outside = {
      {x0 - 3, cy}, {x1 + 2, cy}, {cx, y0 - 3}, {cx, y1 + 2}};
  if (whole_number(x0)) inside.push_back({x0, cy}), outside.push_back({x0 - 1, cy});
  if (whole_number(x1)) inside.push_back({x1 - 1, cy}), outside.push_back({x1, cy});
  if (whole_number(y0)) inside.push_back({cx, y0}), outside.push_back({cx, y0 - 1});
  if (whole_number(y1)) inside.push_back({cx, y1 - 1}), outside.push_back({cx, y1});
  for (auto [x, y] : inside) {
    const Rgb p = shot.at(x, y);
    EXPECT_TRUE(colour(p)) << what << " " << describe(r) << ": inside at " << x << ", " << y
                           << " is " << p.r << "," << p.g << "," << p.b;
  }
  for (auto [x, y] : outside) {
    const Rgb p = shot.at(x, y);
    EXPECT_FALSE(colour(p)) << what << " " << describe(r) << ": outside at " << x << ", " << y
                            << " is " << p.r << "," << p.g << "," << p.b;
  }
}

// How many pixels (of every second row and column) have the colour outside all of `rects`
// (with a pixel to spare around each).
int coloured_elsewhere(const Screenshot& shot, const std::vector<Rect>& rects, bool (*colour)(Rgb)) {
  int found = 0;
  for (int y = 0; y < CANVAS_H; y += 2)
    for (int x = 0; x < CANVAS_W; x += 2) {
      bool in = false;
      for (const Rect& r : rects)
        in = in || (x >= r.x - 1 && x <= r.x + r.width + 1 && y >= r.y - 1 &&
                    y <= r.y + r.height + 1);
      if (!in && colour(shot.at(x, y))) ++found;
    }
  return found;
}

void expect_rect(const Rect& got, const Rect& want, const std::string& what) {
  EXPECT_NEAR(got.x, want.x, 1e-3) << what;
  EXPECT_NEAR(got.y, want.y, 1e-3) << what;
  EXPECT_NEAR(got.width, want.width, 1e-3) << what;
  EXPECT_NEAR(got.height, want.height, 1e-3) << what;
}

class FacecamRealObs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { network_error_ = testing::enter_loopback_only_network(); }

  void SetUp() override {
    ASSERT_EQ(network_error_, "") << "the OBS test needs its own network namespace (run as root)";
    ASSERT_TRUE(which("obs")) << "OBS Studio is not installed; run scripts/setup";
    ASSERT_TRUE(which("Xvfb")) << "Xvfb is not installed; run scripts/setup";
    ASSERT_TRUE(which("ffmpeg")) << "FFmpeg is not installed; run scripts/setup";
    ASSERT_TRUE(testing::take_machine_wide_obs_turn(10min)) << "another OBS test kept running";
    ASSERT_FALSE(obs_running()) << "an OBS Studio runs already; close it for this test";
    display_ = std::make_unique<testing::Xvfb>();
    obs_ = std::make_unique<ObsStudio>(display_->display(), tmp_.path() / "home", tmp_.path());
  }

  void TearDown() override {
    if (HasFailure() && obs_) std::cerr << obs_->output_tail() << "\n";
    obs_.reset();
    display_.reset();
  }

  // A first run, our canvas size and the websocket server on; then OBS runs, and `obs_ws_` is
  // connected. `before_start` may change OBS's files first.
  void start_obs(const std::function<void()>& before_start = {}) {
    ASSERT_NO_THROW(obs_->first_run());
    obs_->use_canvas(tmp_.path() / "replays", CANVAS_W, CANVAS_H);
    const EnableResult ws = enable_websocket(obs_->config_dir());
    if (before_start) before_start();
    obs_->start();
    ASSERT_TRUE(obs_->wait_for_port(ws.port)) << "OBS's websocket server did not start";
    obs_ws_ = std::make_unique<OBSClient>("127.0.0.1", ws.port, ws.password);
    obs_ws_->connect();
    program_ = obs_ws_->call("GetCurrentProgramScene")["currentProgramSceneName"];
  }

  void stop_obs() {
    obs_ws_.reset();
    EXPECT_TRUE(obs_->quit()) << "OBS did not quit cleanly";
  }

  // A new input as an item of `scene`; its scene item id.
  int add_input(const std::string& scene, const std::string& name, const std::string& kind,
                const Json& settings, bool enabled = true) {
    Json r = obs_ws_->call("CreateInput", Json{{"sceneName", scene},
                                               {"inputName", name},
                                               {"inputKind", kind},
                                               {"inputSettings", settings},
                                               {"sceneItemEnabled", enabled}});
    return r["sceneItemId"].get<int>();
  }

  int add_colour(const std::string& scene, const std::string& name, int w, int h,
                 long long colour) {
    return add_input(scene, name, "color_source_v3",
                     Json{{"width", w}, {"height", h}, {"color", colour}});
  }

  void place(const std::string& scene, int id, const Json& transform) {
    obs_ws_->call("SetSceneItemTransform", Json{{"sceneName", scene},
                                                {"sceneItemId", id},
                                                {"sceneItemTransform", transform}});
  }

  // A screenshot of the program scene once OBS draws every rectangle's centre in `colour`
  // and the picture has settled: the same in two screenshots in a row. (A screenshot may show
  // a frame from before the last changes, and a busy machine may draw one change a frame
  // after another.)
  std::unique_ptr<Screenshot> shot_showing(const std::vector<std::pair<Rect, bool (*)(Rgb)>>& rects) {
    std::unique_ptr<Screenshot> shot, previous;
    EXPECT_TRUE(wait_until(30s, [&] {
      previous = std::move(shot);
      shot = std::make_unique<Screenshot>(*obs_ws_, program_, tmp_.path());
      for (const auto& [r, colour] : rects)
        if (!colour(shot->at(r.x + r.width / 2, r.y + r.height / 2))) return false;
      return previous && *previous == *shot;
    })) << "OBS's output never showed every source, settled";
    return shot;
  }

  TempDir tmp_;
  std::unique_ptr<testing::Xvfb> display_;  // stopped last: declared before OBS
  std::unique_ptr<ObsStudio> obs_;
  std::unique_ptr<OBSClient> obs_ws_;
  std::string program_;
  inline static std::string network_error_;
};

// Bottom to top in the program scene: the gameplay (blue, the whole canvas); a camera with no
// device (it has no picture) in a bounding box; a nested scene at half size in the bottom
// right corner with its left 40 pixels cropped away, holding a red "Cam" (a colour source
// standing in for a camera, found by its name) that is cropped, twice its size, centred on a
// point near the nested scene's corner so that part of it lies outside the scene; a green
// source in a bounding box that keeps its aspect ratio; and a camera that is switched off.
TEST_F(FacecamRealObs, TheRectangleIsWhereOBSDrawsTheFacecam) {
  ASSERT_NO_FATAL_FAILURE(start_obs());
  OBSClient& obs = *obs_ws_;

  add_colour(program_, "Gameplay", CANVAS_W, CANVAS_H, BLUE);
  const int camera = add_input(program_, "Camera", "v4l2_input", Json{{"device_id", ""}});
  place(program_, camera,
        Json{{"positionX", 20}, {"positionY", 20}, {"alignment", 5},
             {"boundsType", "OBS_BOUNDS_SCALE_INNER"}, {"boundsWidth", 160},
             {"boundsHeight", 90}, {"boundsAlignment", 0}});

  obs.call("CreateScene", Json{{"sceneName", "Facecam Nest"}});
  const int cam = add_colour("Facecam Nest", "Cam", 200, 100, RED);
  place("Facecam Nest", cam,
        Json{{"positionX", 100}, {"positionY", 60}, {"alignment", 0}, {"scaleX", 2.0},
             {"scaleY", 2.0}, {"cropLeft", 20}, {"cropTop", 10}});
  const int nest = obs.call("CreateSceneItem", Json{{"sceneName", program_},
                                                    {"sourceName", "Facecam Nest"}})["sceneItemId"];
  place(program_, nest,
        Json{{"positionX", 600}, {"positionY", 340}, {"alignment", 10}, {"scaleX", 0.5},
             {"scaleY", 0.5}, {"cropLeft", 40}});

  const int boxed = add_colour(program_, "Boxed", 300, 100, GREEN);
  place(program_, boxed,
        Json{{"positionX", 20}, {"positionY", 200}, {"alignment", 5},
             {"boundsType", "OBS_BOUNDS_SCALE_INNER"}, {"boundsWidth", 100},
             {"boundsHeight", 100}, {"boundsAlignment", 8}});

  add_input(program_, "Spare camera", "v4l2_input", Json{{"device_id", ""}}, false);

  // What the scene walk finds. The colour source named as the facecam: 360x180 from (-80, -30)
  // in the nested scene, of which x 40..280 and y 0..150 show; on the canvas 120x75 from
  // (300, 160).
  auto named = find_facecam(obs, "Cam");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->source_name, "Cam");
  ASSERT_TRUE(named->area);
  expect_rect(named->area->pixels, {300, 160, 120, 75}, "Cam, pixels");
  expect_rect(named->area->normalised, {300.0 / 640, 160.0 / 360, 120.0 / 640, 75.0 / 360},
              "Cam, fractions");

  // 300x100 fitted into 100x100 at the box's bottom: 100x33.3, 66 pixels down (66.7 cut).
  auto fitted = find_facecam(obs, "Boxed");
  ASSERT_TRUE(fitted);
  ASSERT_TRUE(fitted->area);
  expect_rect(fitted->area->pixels, {20, 266, 100, 100.0 / 3}, "Boxed, pixels");

  // Without a name: the switched-off camera on top is passed over, and so is everything that
  // is no camera; the camera without a picture gives its bounding box.
  auto webcam = find_facecam(obs);
  ASSERT_TRUE(webcam);
  EXPECT_EQ(webcam->source_name, "Camera");
  ASSERT_TRUE(webcam->area);
  expect_rect(webcam->area->pixels, {20, 20, 160, 90}, "Camera, pixels");

  // What OBS draws.
  const Rect cam_rect = named->area->pixels, boxed_rect = fitted->area->pixels;
  auto shot = shot_showing({{cam_rect, reddish}, {boxed_rect, greenish}});
  ASSERT_TRUE(shot);
  expect_drawn_exactly_there(*shot, cam_rect, reddish, "Cam");
  expect_drawn_exactly_there(*shot, boxed_rect, greenish, "Boxed");
  // Nothing red anywhere else: the part of Cam outside the nested scene is cut off.
  EXPECT_EQ(coloured_elsewhere(*shot, {cam_rect}, reddish), 0);

  stop_obs();
}

// One red source for each way of placing an item, each looked up by its name, over a blue
// gameplay; one of them in a group, which obs-websocket cannot make: the group and the
// gameplay under it are written into the scene collection before OBS starts.
TEST_F(FacecamRealObs, EveryPlacementIsWhereOBSDrawsIt) {
  ASSERT_NO_FATAL_FAILURE(start_obs([this] {
    const fs::path file = obs_->config_dir() / "basic" / "scenes" / "Untitled.json";
    Json collection = parse_json(testing::read_file(file));
    auto colour = [](const std::string& name, int w, int h, long long rgb) {
      return Json{{"id", "color_source_v3"},
                  {"versioned_id", "color_source_v3"},
                  {"name", name},
                  {"settings", {{"width", w}, {"height", h}, {"color", rgb}}}};
    };
    // The group's own coordinates: its item sticks out on the left.
    Json item = {{"name", "Grouped"},     {"visible", true},  {"locked", false},
                 {"rot", 0.0},            {"pos", {{"x", -40.0}, {"y", 10.0}}},
                 {"scale", {{"x", 1.0}, {"y", 1.0}}},         {"align", 5},
                 {"bounds_type", 0},      {"bounds_align", 0}, {"bounds", {{"x", 0.0}, {"y", 0.0}}},
                 {"crop_left", 0},        {"crop_top", 0},    {"crop_right", 0},
                 {"crop_bottom", 0},      {"id", 1},          {"group_item_backup", false}};
    collection["sources"].push_back(colour("Gameplay", CANVAS_W, CANVAS_H, BLUE));
    collection["sources"].push_back(colour("Grouped", 100, 60, RED));
    collection["groups"].push_back(Json{
        {"id", "group"},
        {"versioned_id", "group"},
        {"name", "Camera group"},
        {"settings",
         {{"custom_size", true}, {"cx", 200}, {"cy", 100}, {"id_counter", 1}, {"items", {item}}}}});
    // The scene: the gameplay, and over it the group at (320, 100).
    Json gameplay_item = item, group_item = item;
    gameplay_item["name"] = "Gameplay";
    gameplay_item["pos"] = {{"x", 0.0}, {"y", 0.0}};
    gameplay_item["id"] = 1;
    group_item["name"] = "Camera group";
    group_item["pos"] = {{"x", 320.0}, {"y", 100.0}};
    group_item["id"] = 2;
    for (Json& source : collection["sources"])
      if (source["name"] == "Scene") {
        source["settings"]["items"] = Json::array({gameplay_item, group_item});
        source["settings"]["id_counter"] = 2;
      }
    testing::write_file(file, collection.dump(4));
  }));

  struct Case {
    std::string name;
    int width, height;
    Json transform;
    Rect want;
  };
  const std::vector<Case> cases = {
      // 201 / 2 = 100 to the left of the position, 101 / 2 = 50 above.
      {"Odd centred", 201, 101, {{"positionX", 110}, {"positionY", 60}, {"alignment", 0}},
       {10, 10, 201, 101}},
      // Covers a 60x60 box: 120x60, centred on it, so 30 stick out on either side.
      {"Outer",
       100,
       50,
       {{"positionX", 300}, {"positionY", 10}, {"alignment", 5},
        {"boundsType", "OBS_BOUNDS_SCALE_OUTER"}, {"boundsWidth", 60}, {"boundsHeight", 60},
        {"boundsAlignment", 0}},
       {270, 10, 120, 60}},
      {"Stretched",
       50,
       50,
       {{"positionX", 460}, {"positionY", 10}, {"alignment", 5},
        {"boundsType", "OBS_BOUNDS_STRETCH"}, {"boundsWidth", 100}, {"boundsHeight", 40},
        {"boundsAlignment", 0}},
       {460, 10, 100, 40}},
      // Fits: its own size, in the box's bottom right corner.
      {"Max only",
       40,
       20,
       {{"positionX", 10}, {"positionY", 200}, {"alignment", 5},
        {"boundsType", "OBS_BOUNDS_MAX_ONLY"}, {"boundsWidth", 100}, {"boundsHeight", 100},
        {"boundsAlignment", 10}},
       {70, 280, 40, 20}},
      // 80x40 at the bottom of an 80x80 box.
      {"To width",
       100,
       50,
       {{"positionX", 10}, {"positionY", 130}, {"alignment", 5},
        {"boundsType", "OBS_BOUNDS_SCALE_TO_WIDTH"}, {"boundsWidth", 80}, {"boundsHeight", 80},
        {"boundsAlignment", 8}},
       {10, 170, 80, 40}},
      // 60x30 at the right of a 100x30 box, one pixel further left than 100 - 60 = 40 would
      // put it: in single precision the 40 left over are 39.999996, which OBS cuts to 39.
      {"To height",
       100,
       50,
       {{"positionX", 150}, {"positionY", 300}, {"alignment", 5},
        {"boundsType", "OBS_BOUNDS_SCALE_TO_HEIGHT"}, {"boundsWidth", 100},
        {"boundsHeight", 30}, {"boundsAlignment", 2}},
       {189, 300, 60, 30}},
      {"Mirrored", 80, 40,
       {{"positionX", 300}, {"positionY", 200}, {"alignment", 5}, {"scaleX", -1.0}},
       {220, 200, 80, 40}},
      // Mirrored in a box: 80x40, centred in the 80x80 box as it would be unmirrored.
      {"Mirrored in a box",
       40,
       20,
       {{"positionX", 520}, {"positionY", 100}, {"alignment", 5}, {"scaleX", -1.0},
        {"boundsType", "OBS_BOUNDS_SCALE_INNER"}, {"boundsWidth", 80}, {"boundsHeight", 80},
        {"boundsAlignment", 0}},
       {520, 120, 80, 40}},
      // Mirrored and stretched: the box itself.
      {"Mirrored stretched",
       40,
       20,
       {{"positionX", 420}, {"positionY", 120}, {"alignment", 5}, {"scaleX", -1.0},
        {"boundsType", "OBS_BOUNDS_STRETCH"}, {"boundsWidth", 60}, {"boundsHeight", 30},
        {"boundsAlignment", 0}},
       {420, 120, 60, 30}},
      // 151.5 x 76.5; 151 / 2 = 75 to the left, 76 / 2 = 38 above.
      {"Scaled centred", 101, 51,
       {{"positionX", 500}, {"positionY", 250}, {"alignment", 0}, {"scaleX", 1.5},
        {"scaleY", 1.5}},
       {425, 212, 151.5, 76.5}},
      {"Off the edge", 100, 100, {{"positionX", 600}, {"positionY", 300}, {"alignment", 5}},
       {600, 300, 40, 60}},
  };
  for (const Case& c : cases)
    place(program_, add_colour(program_, c.name, c.width, c.height, RED), c.transform);

  std::vector<std::pair<Rect, bool (*)(Rgb)>> drawn;
  for (const Case& c : cases) {
    auto found = find_facecam(*obs_ws_, c.name);
    ASSERT_TRUE(found) << c.name;
    ASSERT_TRUE(found->area) << c.name;
    expect_rect(found->area->pixels, c.want, c.name);
    drawn.push_back({found->area->pixels, reddish});
  }
  // In the group at (320, 100): the item at -40, 10 of the group, which does not cut it off.
  auto grouped = find_facecam(*obs_ws_, "Grouped");
  ASSERT_TRUE(grouped);
  ASSERT_TRUE(grouped->area);
  expect_rect(grouped->area->pixels, {280, 110, 100, 60}, "Grouped");
  drawn.push_back({grouped->area->pixels, reddish});

  auto shot = shot_showing(drawn);
  ASSERT_TRUE(shot);
  std::vector<Rect> rects;
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    const std::string name = i < cases.size() ? cases[i].name : "Grouped";
    expect_drawn_exactly_there(*shot, drawn[i].first, reddish, name);
    rects.push_back(drawn[i].first);
  }
  EXPECT_EQ(coloured_elsewhere(*shot, rects, reddish), 0);

  stop_obs();
}

}  // namespace
}  // namespace vextrel::desktop
