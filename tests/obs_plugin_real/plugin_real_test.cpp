// The Vextrel plugin inside the real OBS Studio, on a virtual X display, in a
// network namespace where only loopback is up, with the real local clip service.
//
// The plugin is installed where OBS loads a user's plugins, with Vextrel next to
// it; obs-websocket presses the plugin's hotkey. One OBS run covers a press
// with the replay buffer off, a press on a computer that is not linked, and,
// once linked, a press that ends in vertical clips in the library, and a press
// just before OBS quits, whose clip job finishes after OBS has gone.
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/local_service.h"
#include "support/real_obs.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/xvfb.h"
#include "vextrel_client/json_out.h"
#include "vextrel_platform/process.h"
#include "vextrel_desktop/obs_folders.h"
#include "vextrel_desktop/obs_websocket_config.h"
#include "vextrel_desktop/obsws.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LocalClipService;
using testing::ObsStudio;
using testing::TempDir;
using testing::wait_until;

const char* const HOTKEY = "vextrel.clip_that";

class PluginInRealObs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { network_error_ = testing::enter_loopback_only_network(); }

  void SetUp() override {
    ASSERT_EQ(network_error_, "") << "the OBS test needs its own network namespace (run as root)";
    ASSERT_TRUE(which("obs")) << "OBS Studio is not installed; run scripts/setup";
    ASSERT_TRUE(fs::exists(plugin_module()))
        << "the plugin was not built (libobs-dev missing?); run scripts/setup";
    ASSERT_TRUE(testing::take_machine_wide_obs_turn(10min)) << "another OBS test kept running";
    ASSERT_FALSE(obs_running()) << "an OBS Studio runs already; close it for this test";

    service_ = std::make_unique<LocalClipService>(
        tmp_ / "service", std::vector<std::string>{"--ffmpeg-threads", "2"});

    home_ = tmp_.path() / "home";
    config_ = home_ / ".config";
    obs_dir_ = config_ / "obs-studio";
    library_ = home_ / "Videos" / "Vextrel";
    fs::create_directories(obs_dir_);
    display_ = std::make_unique<testing::Xvfb>();
    obs_ = std::make_unique<ObsStudio>(display_->display(), home_, tmp_.path(), env());
  }

  void TearDown() override {
    if (HasFailure() && obs_) {
      std::cerr << obs_->output_tail() << "\n";
    }
    obs_.reset();
    display_.reset();
  }

  static std::string program(const std::string& relative) {
    return (testing::binary_dir() / relative).string();
  }
  static fs::path plugin_module() {
    return testing::binary_dir() / "plugins" / "obs" / "vextrel-obs.so";
  }
  // Environment of OBS and of our own Vextrel runs: the test's home, no session
  // bus (the device token stays in its file), the local clip service.
  std::vector<std::string> env() const {
    return {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + config_.string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp_ / "no-bus").string(),
            "VEXTREL_API=" + service_->api()};
  }

  // The plugin where OBS loads a user's plugins, with Vextrel next to it, as
  // "cmake --install --component obs-plugin" lays it out.
  void install_plugin() {
    const fs::path dir = obs_dir_ / "plugins" / "vextrel-obs";
    fs::create_directories(dir / "bin" / "64bit");
    fs::copy_file(plugin_module(), dir / "bin" / "64bit" / "vextrel-obs.so");
    fs::copy_file(program("desktop/Vextrel"), dir / "bin" / "64bit" / "Vextrel");
    fs::copy(testing::source_dir() / "plugins" / "obs" / "data", dir / "data",
             fs::copy_options::recursive);
  }

  // A profile made before OBS's first start: small canvas, simple output with
  // the replay buffer enabled (OBS reads RecRB only when a profile loads).
  EnableResult prepare_obs_config() {
    testing::write_file(obs_dir_ / "global.ini",
                        "[General]\nFirstRun=true\nLastVersion=486539266\nConfirmOnExit=false\n"
                        "[Basic]\nProfile=Untitled\nProfileDir=Untitled\n"
                        "SceneCollection=Untitled\nSceneCollectionFile=Untitled\n");
    EnableResult enabled = enable_websocket(obs_dir_);
    replays_ = tmp_ / "replays";
    fs::create_directories(replays_);
    testing::write_file(
        obs_dir_ / "basic" / "profiles" / "Untitled" / "basic.ini",
        "[General]\nName=Untitled\n"
        "[Video]\nBaseCX=640\nBaseCY=360\nOutputCX=640\nOutputCY=360\nFPSCommon=30\n"
        "[Output]\nMode=Simple\n"
        "[SimpleOutput]\nRecRB=true\nRecRBTime=20\nRecFormat=mkv\nFilePath=" +
            replays_.string() + "\n");
    return enabled;
  }

  void start_obs() { obs_->start(); }
  bool quit_obs() { return obs_->quit(); }

  // Waits for a line of OBS's log that contains `text`.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit) {
    return wait_until(limit, [&] { return obs_output().find(text) != std::string::npos; });
  }

  std::string obs_output() const { return obs_->output(); }

  void link() { ASSERT_EQ(service_->link_headless(env()), ""); }

  // Lines the clip service has written since the last call.
  std::vector<std::string> service_lines() {
    std::vector<std::string> lines;
    while (auto line = service_->next_line(200ms)) lines.push_back(*line);
    return lines;
  }

  static std::size_t count_files(const fs::path& dir, const std::string& suffix) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      n += name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    return n;
  }

  TempDir tmp_;
  fs::path home_, config_, obs_dir_, library_, replays_;
  std::unique_ptr<LocalClipService> service_;
  std::unique_ptr<testing::Xvfb> display_;
  std::unique_ptr<ObsStudio> obs_;
  inline static std::string network_error_;
};

TEST_F(PluginInRealObs, HotkeyStartsTheBufferThenClipsIntoTheLibrary) {
  install_plugin();
  EnableResult ws = prepare_obs_config();
  start_obs();
  ASSERT_TRUE(obs_->wait_for_port(ws.port, 90s)) << "OBS's websocket server did not start";

  // OBS loaded the plugin from the user's folder, with its texts, and found Vextrel.
  EXPECT_TRUE(wait_for_log("[vextrel-obs] loaded", 10s));
  std::string log = obs_output();
  EXPECT_NE(log.find("vextrel-obs.so"), std::string::npos) << "not in OBS's module list";
  EXPECT_NE(log.find("[vextrel-obs] using " +
                     (obs_dir_ / "plugins" / "vextrel-obs" / "bin" / "64bit" / "Vextrel").string()),
            std::string::npos);

  OBSClient obs("127.0.0.1", ws.port, ws.password);
  obs.connect();
  Json hotkeys = obs.call("GetHotkeyList")["hotkeys"];
  EXPECT_NE(std::find(hotkeys.begin(), hotkeys.end(), HOTKEY), hotkeys.end()) << hotkeys.dump();

  // The replay buffer encodes nothing without a video source.
  testing::add_colour_source(obs);
  const std::string scene = obs.call("GetCurrentProgramScene")["currentProgramSceneName"];
  auto buffer_active = [&] {
    return obs.call("GetReplayBufferStatus").value("outputActive", false);
  };
  ASSERT_FALSE(buffer_active());

  // A press with the buffer off starts it and asks for another press.
  obs.call("TriggerHotkeyByName", Json{{"hotkeyName", HOTKEY}});
  ASSERT_TRUE(wait_until(30s, buffer_active)) << "the hotkey did not start the replay buffer";
  EXPECT_TRUE(wait_for_log("[vextrel-obs] user: Starting the replay buffer", 5s));
  std::this_thread::sleep_for(3s);  // a little video in the buffer

  // Not linked: the replay is saved, Vextrel says "not connected", nothing is sent.
  obs.call("TriggerHotkeyByName", Json{{"hotkeyName", HOTKEY}});
  ASSERT_TRUE(wait_for_log("[vextrel-obs] user: This computer is not connected", 60s));
  EXPECT_EQ(count_files(replays_, ".mkv"), 1u);
  EXPECT_EQ(count_files(library_ / "raw", ".mp4"), 0u);
  for (const auto& line : service_lines())
    EXPECT_EQ(line.find("/api/addon/"), std::string::npos) << line;

  // Linked: the next press ends in vertical clips of the saved replay.
  ASSERT_NO_FATAL_FAILURE(link());
  std::this_thread::sleep_for(2s);
  obs.call("TriggerHotkeyByName", Json{{"hotkeyName", HOTKEY}});
  const std::string ready = "[vextrel-obs] user: Your Short is ready: ";
  ASSERT_TRUE(wait_until(240s, [&] {
    std::string text = obs_output();
    return text.find(ready) != std::string::npos ||
           text.find("[vextrel-obs] user: The clip") != std::string::npos ||
           text.find("[vextrel-obs] user: Vextrel") != std::string::npos;
  }));
  log = obs_output();
  auto at = log.find(ready);
  ASSERT_NE(at, std::string::npos) << "no vertical clip";
  std::string first = log.substr(at + ready.size());
  first = first.substr(0, first.find_first_of(" \n"));
  EXPECT_EQ(fs::path(first).parent_path(), library_ / "formatted");
  EXPECT_NE(first.find("_" + scene + "_"), std::string::npos) << "scene label: " << first;
  ProcessOptions o;
  o.timeout = 30;
  auto probe = run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", first},
                           o);
  EXPECT_EQ(probe.out.substr(0, 9), "1080,1920") << probe.out << probe.err;
  EXPECT_EQ(count_files(replays_, ".mkv"), 2u);
  EXPECT_EQ(count_files(library_ / "raw", ".mp4"), 1u);
  EXPECT_EQ(count_files(library_ / "formatted", ".json"), 1u) << "no sidecar record";
  EXPECT_NE(log.find("[vextrel-obs] user: Replay copied to " + (library_ / "raw").string()),
            std::string::npos);

  // Quitting OBS while a clip job runs: OBS quits at once and the job finishes
  // on its own, clips and all.
  auto count = [&](const std::string& text) {
    std::string all = obs_output();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  const std::string started = "[vextrel-obs] user: Replay saved. Making your Short";
  const std::size_t jobs_before = count(started);
  obs.call("TriggerHotkeyByName", Json{{"hotkeyName", HOTKEY}});
  ASSERT_TRUE(wait_until(30s, [&] { return count(started) > jobs_before; }));
  obs.close();
  ASSERT_TRUE(quit_obs()) << "OBS did not quit cleanly with a clip job running";
  EXPECT_TRUE(wait_for_log("goes on by itself", 1s));
  // OBS saved the hotkey's binding (none here) with its scene collection.
  Json collection =
      parse_json(testing::read_file_or_empty(obs_dir_ / "basic" / "scenes" / "Untitled.json"));
  const Json& saved = collection["modules"]["vextrel-obs"];
  EXPECT_TRUE(saved.is_object() && saved.contains("clip_that")) << collection["modules"].dump();
  EXPECT_TRUE(wait_until(240s, [&] { return count_files(library_ / "formatted", ".json") == 2; }))
      << "the clip job did not finish after OBS quit";
  EXPECT_EQ(count_files(library_ / "raw", ".mp4"), 2u);
}

// A camera (with no device, so no picture: its bounding box is where it shows) over the
// gameplay: the plugin reads its rectangle through libobs as the replay is saved and hands it
// to the clip job, which goes on as before (here: not linked). The plugin's settings name
// another source as the facecam (a colour source standing for a phone camera): hidden, the
// camera is the facecam; shown over the camera, it is.
TEST_F(PluginInRealObs, TheWebcamOrTheNamedSourceOfTheProgramSceneGoesWithTheClip) {
  install_plugin();
  EnableResult ws = prepare_obs_config();
  testing::write_file(obs_dir_ / "plugin_config" / "vextrel-obs" / "settings.json",
                      R"({"facecam_source": "Phone"})");
  start_obs();
  ASSERT_TRUE(obs_->wait_for_port(ws.port, 90s)) << "OBS's websocket server did not start";
  ASSERT_TRUE(wait_for_log("[vextrel-obs] loaded", 10s));

  OBSClient obs("127.0.0.1", ws.port, ws.password);
  obs.connect();
  testing::add_colour_source(obs);
  const std::string scene = obs.call("GetCurrentProgramScene")["currentProgramSceneName"];
  const int camera =
      obs.call("CreateInput", Json{{"sceneName", scene},
                                   {"inputName", "Camera"},
                                   {"inputKind", "v4l2_input"},
                                   {"inputSettings", {{"device_id", ""}}}})["sceneItemId"];
  obs.call("SetSceneItemTransform", Json{{"sceneName", scene},
                                         {"sceneItemId", camera},
                                         {"sceneItemTransform",
                                          {{"positionX", 20},
                                           {"positionY", 20},
                                           {"alignment", 5},
                                           {"boundsType", "OBS_BOUNDS_SCALE_INNER"},
                                           {"boundsWidth", 160},
                                           {"boundsHeight", 90},
                                           {"boundsAlignment", 0}}}});
  const int phone =
      obs.call("CreateInput", Json{{"sceneName", scene},
                                   {"inputName", "Phone"},
                                   {"inputKind", "color_source_v3"},
                                   {"inputSettings", {{"width", 160}, {"height", 90}}},
                                   {"sceneItemEnabled", false}})["sceneItemId"];
  obs.call(
      "SetSceneItemTransform",
      Json{{"sceneName", scene},
           {"sceneItemId", phone},
           {"sceneItemTransform", {{"positionX", 448}, {"positionY", 252}, {"alignment", 5}}}});

  obs.call("TriggerHotkeyByName", Json{{"hotkeyName", HOTKEY}});
  ASSERT_TRUE(wait_until(30s, [&] {
    return obs.call("GetReplayBufferStatus").value("outputActive", false);
  })) << "the hotkey did not start the replay buffer";
  std::this_thread::sleep_for(3s);  // a little video in the buffer
  obs.call("TriggerHotkeyByName", Json{{"hotkeyName", HOTKEY}});
  // 160x90 at (20, 20) of the 640x360 canvas.
  EXPECT_TRUE(wait_for_log("[vextrel-obs] facecam at 0.03125,0.0555556,0.25,0.25", 60s));
  EXPECT_TRUE(wait_for_log("[vextrel-obs] user: This computer is not connected", 60s));

  obs.call("SetSceneItemEnabled",
           Json{{"sceneName", scene}, {"sceneItemId", phone}, {"sceneItemEnabled", true}});
  obs.call("TriggerHotkeyByName", Json{{"hotkeyName", HOTKEY}});
  // 160x90 at (448, 252).
  EXPECT_TRUE(wait_for_log("[vextrel-obs] facecam at 0.7,0.7,0.25,0.25", 60s));
  obs.close();
  EXPECT_TRUE(quit_obs());
}

}  // namespace
}  // namespace vextrel::desktop
