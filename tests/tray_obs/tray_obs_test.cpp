// The tray application as a streamer meets it, with the real OBS Studio and the local clip
// service: from an OBS that has never had its websocket server on, through sign-in in the
// tray, to a hotkey press that ends in a Short, and a Quit while the next clip uploads.
//
// Everything runs on one desktop stack (Xvfb, a private D-Bus session, dunst, an SNI tray
// host) in a network namespace with only loopback up: OBS reaches out to the internet when
// it starts.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/desktop_stack.h"
#include "support/hotkey_short.h"
#include "support/local_service.h"
#include "support/real_obs.h"
#include "support/temp_dir.h"
#include "support/tray_item.h"
#include "support/wait.h"
#include "vextrel_desktop/engine.h"
#include "vextrel_desktop/obs_folders.h"
#include "vextrel_desktop/obs_profile.h"
#include "vextrel_desktop/obs_websocket_config.h"
#include "vextrel_desktop/obsws.h"
#include "vextrel_desktop/settings.h"
#include "vextrel_platform/process.h"
#include "support/media.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DesktopStack;
using testing::LocalClipService;
using testing::MenuItem;
using testing::ObsStudio;
using testing::Program;
using testing::TempDir;
using testing::TrayHost;
using testing::TrayItem;
using testing::wait_until;

std::vector<fs::path> files_in(const fs::path& dir, const std::string& extension) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == extension) found.push_back(it->path());
  return found;
}

class TrayWithRealObs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { network_error_ = testing::enter_loopback_only_network(); }

  void SetUp() override {
    ASSERT_EQ(network_error_, "") << "the test needs its own network namespace";
    for (const char* tool : {"obs", "Xvfb", "dbus-daemon", "dbus-monitor", "dunst", "busctl",
                             "gtk-sni-tray-standalone", "xdotool", "xdg-open", "ffprobe"})
      ASSERT_TRUE(which(tool)) << tool << " is not installed; run scripts/setup";
    ASSERT_TRUE(testing::take_machine_wide_obs_turn(10min)) << "another OBS test kept running";
    ASSERT_FALSE(obs_running()) << "an OBS Studio runs already; close it for this test";
    service_ = std::make_unique<LocalClipService>(
        tmp_ / "service", std::vector<std::string>{"--ffmpeg-threads", "2"});
    home_ = tmp_ / "home";
    library_ = home_ / "Videos" / "Vextrel";
    browser_ = tmp_ / "browser";
    testing::write_browser_stand_in(browser_, tmp_ / "opened");
    stack_ = std::make_unique<DesktopStack>(tmp_ / "stack", TrayHost::sni);
    obs_ = std::make_unique<ObsStudio>(stack_->display(), home_, tmp_.path());
  }

  void TearDown() override {
    if (service_) ::kill(service_->pid(), SIGCONT);
    if (HasFailure()) {
      std::cerr << obs_->output_tail(6000) << "\n";
      for (const char* log : {"app.log", "stack/dunst.log", "stack/dmenu.log"}) {
        std::cerr << "---- " << log << " ----\n" << testing::log_tail(tmp_ / log, 4000) << "\n";
      }
      std::cerr << "notifications: " << ::testing::PrintToString(stack_->notifications()) << "\n";
    }
    app_.reset();
    obs_.reset();
    stack_.reset();
  }

  void launch_tray() {
    app_ = std::make_unique<Program>(
        std::vector<std::string>{(testing::binary_dir() / "desktop" / "Vextrel").string()},
        stack_->app_env(home_, service_->api(), browser_), tmp_ / "app.log");
    tray_ = std::make_unique<TrayItem>(*stack_);
  }

  TempDir tmp_;
  fs::path home_, library_, browser_;
  std::unique_ptr<LocalClipService> service_;
  std::unique_ptr<DesktopStack> stack_;
  std::unique_ptr<ObsStudio> obs_;
  std::unique_ptr<Program> app_;
  std::unique_ptr<TrayItem> tray_;
  inline static std::string network_error_;
};

TEST_F(TrayWithRealObs, FromAFreshObsToAShortThenQuitDuringAnUpload) {
  // OBS as installed: one first run, its websocket server off. The test picks a small canvas
  // and a replay folder of its own; the rest is left to the application.
  ASSERT_NO_THROW(obs_->first_run());
  ASSERT_FALSE(read_state(obs_->config_dir()).value_or(WebSocketState{}).enabled);
  obs_->use_canvas(tmp_ / "replays");

  // The tray turns the server on in OBS's files and tells the user to start OBS.
  launch_tray();
  ASSERT_TRUE(tray_->found()) << "the application did not register its tray item";
  ASSERT_TRUE(stack_->notification(
      "OBS connection turned on. Start OBS (once) and Vextrel will connect.", 30s))
      << ::testing::PrintToString(stack_->notifications());
  const std::optional<WebSocketState> ws = read_state(obs_->config_dir());
  ASSERT_TRUE(ws && ws->enabled);
  EXPECT_TRUE(profile_replay_buffer_on(obs_->profile_ini(), REPLAY_SECONDS));

  // Sign-in from the tray: the code in the menu, approved on the service's page.
  MenuItem m = tray_->menu_when([](const MenuItem& m) {
    const MenuItem* code = m.find("Your code: ");
    return code && code->visible;
  });
  ASSERT_TRUE(m.find("Your code: ")) << ::testing::PrintToString(m.labels());
  ASSERT_EQ(service_->approve(m.at("Your code: ").label.substr(11)), "");
  m = tray_->menu_when([](const MenuItem& m) {
    return m.label_is("waiting", "waiting for OBS or Meld Studio (restart OBS once)") &&
           m.find("Signed in");
  });
  ASSERT_TRUE(m.find("Signed in")) << ::testing::PrintToString(m.labels());
  EXPECT_TRUE(m.label_is("waiting", "waiting for OBS or Meld Studio (restart OBS once)"))
      << ::testing::PrintToString(m.labels());

  // The user starts OBS and gives the scene something to show; the tray connects by itself
  // and the replay buffer runs without a click in OBS.
  obs_->start();
  ASSERT_TRUE(obs_->wait_for_port(ws->port)) << "OBS's websocket server did not start";
  OBSClient own("127.0.0.1", ws->port, ws->password);
  own.connect();
  testing::add_colour_source(own);
  ASSERT_TRUE(
      stack_->notification("Connected to OBS. Press Ctrl+Shift+C to clip the last 60s.", 30s))
      << ::testing::PrintToString(stack_->notifications());
  m = tray_->menu_when([](const MenuItem& m) {
    return m.label_is("connected", "connected to OBS · Replay Buffer on");
  });
  EXPECT_TRUE(m.label_is("connected", "connected to OBS · Replay Buffer on"))
      << ::testing::PrintToString(m.labels());
  // The hotkey: the replay is saved, copied into the library and made into a Short.
  testing::AnnouncedShort made;
  ASSERT_NO_FATAL_FAILURE(testing::hotkey_to_short(*stack_, own, made));
  const fs::path short_path = made.path;
  {
    auto all = stack_->notifications();
    auto saved = std::find(all.begin(), all.end(), "Clip saved (60s). Making your Short…");
    ASSERT_NE(saved, all.end()) << ::testing::PrintToString(all);
    EXPECT_LT(saved - all.begin(),
              std::find(all.begin(), all.end(), made.notification) - all.begin());
  }
  EXPECT_EQ(short_path.parent_path(), library_ / "formatted");
  // A click on the notification plays the Short.
  EXPECT_TRUE(stack_->choose_notification_action("default"));
  EXPECT_TRUE(wait_until(10s, [&] {
    return testing::read_file_or_empty(tmp_ / "opened").find(short_path.string() + "\n") !=
           std::string::npos;
  })) << testing::read_file_or_empty(tmp_ / "opened");
  auto [w, h] = testing::video_size(short_path);
  EXPECT_GT(h, w) << short_path << " is " << w << "x" << h;
  EXPECT_EQ(files_in(library_ / "raw", ".mp4").size(), 1u);

  // The next clip uploads to a service that has stopped answering; Quit ends the program at
  // once with status 0, and the raw copy stays in the library.
  ASSERT_EQ(::kill(service_->pid(), SIGSTOP), 0);
  ASSERT_EQ(stack_->run({"xdotool", "key", "ctrl+shift+c"}).exit_code, 0);
  ASSERT_TRUE(stack_->notification("Clip saved (60s). Making your Short…", 60s, 2));
  ASSERT_TRUE(wait_until(30s, [&] { return files_in(library_ / "raw", ".mp4").size() == 2; }))
      << "the second raw copy was not written";
  std::this_thread::sleep_for(1s);  // the upload is under way
  m = tray_->menu_when([](const MenuItem& m) { return m.find("Quit") != nullptr; });
  tray_->click(m, "Quit");
  EXPECT_EQ(app_->wait_for(2s), 0) << "the application did not end within 2 s with status 0";
  EXPECT_EQ(files_in(library_ / "raw", ".mp4").size(), 2u);
  EXPECT_EQ(files_in(library_ / "formatted", ".json").size(), 1u);
  EXPECT_EQ(files_in(library_ / "pending", ".run").size(), 1u) << "the job was not in flight";

  // The next start finishes that job once the service answers again.
  ASSERT_EQ(::kill(service_->pid(), SIGCONT), 0);
  launch_tray();
  EXPECT_TRUE(wait_until(240s, [&] {
    return files_in(library_ / "formatted", ".json").size() == 2;
  })) << "the job Quit left was not finished at the next start";
  EXPECT_EQ(files_in(library_ / "raw", ".mp4").size(), 2u);
  app_.reset();

  own.close();
  EXPECT_TRUE(obs_->quit()) << "OBS did not quit cleanly";
}

// A streamer's scene: the gameplay over the whole canvas, and the phone camera they named in
// the settings ("facecam_source"), cropped and placed in the top right corner of a nested
// scene. The account's layout is facecam, chosen on the service's page. The 30-second hotkey
// gives a Short whose top band is the camera and whose rest is the gameplay: nobody drew the
// camera's box. (A colour source stands in for the camera: the kind of a real webcam needs a
// device, and the scene walk finds a named source the same way.)
TEST_F(TrayWithRealObs, TheThirtySecondHotkeyGivesAFacecamShortOfTheScene) {
  ASSERT_NO_THROW(obs_->first_run());
  obs_->use_canvas(tmp_ / "replays");
  const EnableResult ws = enable_websocket(obs_->config_dir());
  enable_profile_replay_buffer(obs_->profile_ini(), REPLAY_SECONDS);
  ASSERT_EQ(service_->choose_on_addons_page("facecam", "plain"), "");
  ASSERT_EQ(service_->link_headless(stack_->app_env(home_, service_->api())), "");
  {
    Settings settings(home_ / ".config" / "Vextrel" / "desktop.json");
    settings.set(Json{{"facecam_source", "Phone cam"}, {"hotkey_30", "Ctrl+F7"}});
  }

  obs_->start();
  ASSERT_TRUE(obs_->wait_for_port(ws.port)) << "OBS's websocket server did not start";
  OBSClient own("127.0.0.1", ws.port, ws.password);
  own.connect();
  const std::string program = own.call("GetCurrentProgramScene")["currentProgramSceneName"];
  // Colours as color_source_v3 takes them: 0xAABBGGRR.
  own.call("CreateInput", Json{{"sceneName", program},
                               {"inputName", "Gameplay"},
                               {"inputKind", "color_source_v3"},
                               {"inputSettings", {{"width", 640}, {"height", 360},
                                                  {"color", 0xFFFF0000}}}});
  // In the nested scene (canvas-sized), the camera's 320x240 less 40 on the left and 20 at
  // the top, from its top left corner; the nested scene at half size with its top right
  // corner at the canvas's. On the canvas the camera is 140x110 from (320, 0).
  own.call("CreateScene", Json{{"sceneName", "Camera corner"}});
  const int cam = own.call("CreateInput", Json{{"sceneName", "Camera corner"},
                                               {"inputName", "Phone cam"},
                                               {"inputKind", "color_source_v3"},
                                               {"inputSettings", {{"width", 320}, {"height", 240},
                                                                  {"color", 0xFF0000FF}}}})
                      ["sceneItemId"];
  own.call("SetSceneItemTransform",
           Json{{"sceneName", "Camera corner"},
                {"sceneItemId", cam},
                {"sceneItemTransform",
                 {{"positionX", 0}, {"positionY", 0}, {"alignment", 5}, {"cropLeft", 40},
                  {"cropTop", 20}}}});
  const int nest = own.call("CreateSceneItem", Json{{"sceneName", program},
                                                    {"sourceName", "Camera corner"}})["sceneItemId"];
  own.call("SetSceneItemTransform",
           Json{{"sceneName", program},
                {"sceneItemId", nest},
                {"sceneItemTransform",
                 {{"positionX", 640}, {"positionY", 0}, {"alignment", 6}, {"scaleX", 0.5},
                  {"scaleY", 0.5}}}});

  launch_tray();
  ASSERT_TRUE(
      stack_->notification("Connected to OBS. Press Ctrl+Shift+C to clip the last 60s.", 60s))
      << ::testing::PrintToString(stack_->notifications());
  testing::AnnouncedShort made;
  ASSERT_NO_FATAL_FAILURE(testing::hotkey_to_short(*stack_, own, made, "ctrl+F7"));
  EXPECT_TRUE(stack_->notification("Clip saved (30s). Making your Short…", 1s))
      << ::testing::PrintToString(stack_->notifications());

  const fs::path& short_path = made.path;
  EXPECT_EQ(short_path.parent_path(), library_ / "formatted");
  EXPECT_NE(short_path.filename().string().find("_vertical_facecam"), std::string::npos)
      << short_path;
  EXPECT_EQ(testing::video_size(short_path), std::make_pair(1080, 1920));
  const std::vector<fs::path> sidecars = files_in(library_ / "formatted", ".json");
  ASSERT_EQ(sidecars.size(), 1u);
  EXPECT_EQ(parse_json(testing::read_file(sidecars[0])).value("layout", ""), "facecam");
  // The band is 140x110 scaled to the Short's width, 848 rows; the gameplay below it (looked
  // at left of where the gameplay's own copy of the camera shows).
  auto expect_colour = [&](int y, int h, int channel, const std::string& what) {
    const auto c = testing::mean_colour(short_path, 100, y, 80, h);
    EXPECT_GT(c[channel], 200) << what << ": " << c[0] << " " << c[1] << " " << c[2];
    EXPECT_LT(c[(channel + 1) % 3] + c[(channel + 2) % 3], 100)
        << what << ": " << c[0] << " " << c[1] << " " << c[2];
  };
  expect_colour(380, 80, 0, "the band");
  expect_colour(838, 8, 0, "the band's last rows");
  expect_colour(858, 8, 2, "the gameplay's first rows");
  expect_colour(1700, 80, 2, "the gameplay");
  // Its first frame, for the README's picture of a Short made this way.
  ProcessOptions o;
  o.timeout = 30;
  run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", short_path.string(), "-frames:v",
               "1", "-vf", "scale=270:480", (testing::binary_dir() / "facecam-short.png").string()},
              o);

  app_.reset();
  own.close();
  EXPECT_TRUE(obs_->quit()) << "OBS did not quit cleanly";
}

}  // namespace
}  // namespace vextrel::desktop
