// The facecam's rectangle against what the real OBS Studio draws: a scene built through
// obs-websocket, the rectangle the scene walk computes, and OBS's own screenshot of the
// program scene, whose pixels inside the rectangle have the facecam's colour and just outside
// do not. OBS runs in a network namespace with only loopback, as in obs_real_test.cpp.
#include <cmath>
#include <iostream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/real_obs.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "vextrel_desktop/facecam_scene.h"
#include "vextrel_desktop/obsconfig.h"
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

std::string base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;  // padding
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// The program output as OBS renders it, canvas-sized, as RGB pixels (by the FFmpeg CLI).
class Screenshot {
 public:
  Screenshot(OBSClient& obs, const std::string& scene, const fs::path& dir) {
    Json shot = obs.call("GetSourceScreenshot", Json{{"sourceName", scene},
                                                     {"imageFormat", "png"},
                                                     {"imageWidth", CANVAS_W},
                                                     {"imageHeight", CANVAS_H}});
    std::string data = shot.value("imageData", "");
    data = data.substr(data.find(',') + 1);  // after "data:image/png;base64,"
    const fs::path png = dir / "shot.png";
    testing::write_file(png, base64_decode(data));
    ProcessOptions o;
    o.timeout = 30;
    ProcessResult r = run_process({"ffmpeg", "-v", "error", "-i", png.string(), "-f", "rawvideo",
                                   "-pix_fmt", "rgb24", "-"},
                                  o);
    rgb_ = r.out;
    if (rgb_.size() != static_cast<std::size_t>(CANVAS_W * CANVAS_H * 3))
      throw std::runtime_error("the screenshot did not decode: " + r.err);
  }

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

// The rectangle's colour 2 pixels in from each corner and at its centre; another colour
// 2 pixels out from the middle of each edge.
void expect_drawn_exactly_there(const Screenshot& shot, const Rect& r, bool (*colour)(Rgb),
                                const std::string& what) {
  const double x0 = r.x, y0 = r.y, x1 = r.x + r.width, y1 = r.y + r.height;
  const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  const std::pair<double, double> inside[] = {
      {x0 + 2, y0 + 2}, {x1 - 3, y0 + 2}, {x0 + 2, y1 - 3}, {x1 - 3, y1 - 3}, {cx, cy}};
  const std::pair<double, double> outside[] = {
      {x0 - 3, cy}, {x1 + 2, cy}, {cx, y0 - 3}, {cx, y1 + 2}};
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

  TempDir tmp_;
  std::unique_ptr<testing::Xvfb> display_;  // stopped last: declared before OBS
  std::unique_ptr<ObsStudio> obs_;
  inline static std::string network_error_;
};

// Bottom to top in the program scene: the gameplay (blue, the whole canvas); a camera with no
// device (it has no picture) in a bounding box; a nested scene at half size in the bottom
// right corner with its left 40 pixels cropped away, holding a red "Cam" (a colour source
// standing in for a camera, found by its name) that is cropped, twice its size, centred on a
// point near the nested scene's corner so that part of it lies outside the scene; a green
// source in a bounding box that keeps its aspect ratio; and a camera that is switched off.
TEST_F(FacecamRealObs, TheRectangleIsWhereOBSDrawsTheFacecam) {
  ASSERT_NO_THROW(obs_->first_run());
  obs_->use_canvas(tmp_.path() / "replays", CANVAS_W, CANVAS_H);
  const EnableResult ws = enable_websocket(obs_->config_dir());
  obs_->start();
  ASSERT_TRUE(obs_->wait_for_port(ws.port)) << "OBS's websocket server did not start";
  OBSClient obs("127.0.0.1", ws.port, ws.password);
  obs.connect();

  const std::string program = obs.call("GetCurrentProgramScene")["currentProgramSceneName"];
  auto add_input = [&](const std::string& scene, const std::string& name, const std::string& kind,
                       const Json& settings, bool enabled = true) {
    Json r = obs.call("CreateInput", Json{{"sceneName", scene},
                                          {"inputName", name},
                                          {"inputKind", kind},
                                          {"inputSettings", settings},
                                          {"sceneItemEnabled", enabled}});
    return r["sceneItemId"].get<int>();
  };
  auto place = [&](const std::string& scene, int id, const Json& transform) {
    obs.call("SetSceneItemTransform",
             Json{{"sceneName", scene}, {"sceneItemId", id}, {"sceneItemTransform", transform}});
  };

  add_input(program, "Gameplay", "color_source_v3",
            Json{{"width", CANVAS_W}, {"height", CANVAS_H}, {"color", BLUE}});
  const int camera = add_input(program, "Camera", "v4l2_input", Json{{"device_id", ""}});
  place(program, camera,
        Json{{"positionX", 20}, {"positionY", 20}, {"alignment", 5},
             {"boundsType", "OBS_BOUNDS_SCALE_INNER"}, {"boundsWidth", 160},
             {"boundsHeight", 90}, {"boundsAlignment", 0}});

  obs.call("CreateScene", Json{{"sceneName", "Facecam Nest"}});
  const int cam = add_input("Facecam Nest", "Cam", "color_source_v3",
                            Json{{"width", 200}, {"height", 100}, {"color", RED}});
  place("Facecam Nest", cam,
        Json{{"positionX", 100}, {"positionY", 60}, {"alignment", 0}, {"scaleX", 2.0},
             {"scaleY", 2.0}, {"cropLeft", 20}, {"cropTop", 10}});
  const int nest = obs.call("CreateSceneItem", Json{{"sceneName", program},
                                                    {"sourceName", "Facecam Nest"}})["sceneItemId"];
  place(program, nest,
        Json{{"positionX", 600}, {"positionY", 340}, {"alignment", 10}, {"scaleX", 0.5},
             {"scaleY", 0.5}, {"cropLeft", 40}});

  const int boxed = add_input(program, "Boxed", "color_source_v3",
                              Json{{"width", 300}, {"height", 100}, {"color", GREEN}});
  place(program, boxed,
        Json{{"positionX", 20}, {"positionY", 200}, {"alignment", 5},
             {"boundsType", "OBS_BOUNDS_SCALE_INNER"}, {"boundsWidth", 100},
             {"boundsHeight", 100}, {"boundsAlignment", 8}});

  add_input(program, "Spare camera", "v4l2_input", Json{{"device_id", ""}}, false);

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

  // What OBS draws. A screenshot may show a frame from before the last changes: wait until
  // the centre of each rectangle has its colour.
  const Rect cam_rect = named->area->pixels, boxed_rect = fitted->area->pixels;
  std::unique_ptr<Screenshot> shot;
  EXPECT_TRUE(wait_until(20s, [&] {
    shot = std::make_unique<Screenshot>(obs, program, tmp_.path());
    return reddish(shot->at(cam_rect.x + cam_rect.width / 2, cam_rect.y + cam_rect.height / 2)) &&
           greenish(
               shot->at(boxed_rect.x + boxed_rect.width / 2, boxed_rect.y + boxed_rect.height / 2));
  })) << "OBS's output never showed both sources";
  ASSERT_TRUE(shot);
  expect_drawn_exactly_there(*shot, cam_rect, reddish, "Cam");
  expect_drawn_exactly_there(*shot, boxed_rect, greenish, "Boxed");
  // Nothing red anywhere else: the part of Cam outside the nested scene is cut off.
  int red_elsewhere = 0;
  for (int y = 0; y < CANVAS_H; y += 2)
    for (int x = 0; x < CANVAS_W; x += 2) {
      const bool in = x >= cam_rect.x - 1 && x <= cam_rect.x + cam_rect.width + 1 &&
                      y >= cam_rect.y - 1 && y <= cam_rect.y + cam_rect.height + 1;
      if (!in && reddish(shot->at(x, y))) ++red_elsewhere;
    }
  EXPECT_EQ(red_elsewhere, 0);

  obs.close();
  EXPECT_TRUE(obs_->quit()) << "OBS did not quit cleanly";
}

}  // namespace
}  // namespace vextrel::desktop
