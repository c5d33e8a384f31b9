// vextrel-obs.dll in the stand-in OBS (obs_host.exe with its stand-in obs.dll and
// obs-frontend-api.dll; see tests.cmake): each case lays out the plugin's folder as OBS
// finds it, runs the host as a real process and reads the log of the OBS calls the module made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <obs-config.h>

#include "support/temp_dir.h"
#include "vextrel_platform/folders.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/process.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file_or_empty;
using testing::TempDir;
using testing::write_file;

class StandInObs : public ::testing::Test {
 protected:
  StandInObs() {
    fs::create_directories(module_dir_);
    fs::copy_file(utf8_path(VEXTREL_OBS_MODULE), module_dir_ / "vextrel-obs.dll");
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "local");
    set_environment_value("VEXTREL_OBS_HOST_LOG", path_utf8(dir_ / "obs.log"));
    set_environment_value("VEXTREL_OBS_HOST_CONFIG", path_utf8(dir_ / "config"));
    set_environment_value("LOCALAPPDATA", path_utf8(dir_ / "local"));
  }

  // Puts the stand-in Vextrel.exe into `folder`; its --process prints `stream`.
  void put_vextrel(const fs::path& folder, const std::string& stream = "process_done") {
    fs::create_directories(folder / "scripts");
    fs::copy_file(utf8_path(VEXTREL_OBS_STAND_IN), folder / "Vextrel.exe");
    fs::copy_file(utf8_path(VEXTREL_OBS_STREAMS) / (stream + ".jsonl"),
                  folder / "scripts" / "process.jsonl");
  }

  // Runs the host with `steps` to its end; its exit status.
  int run_host(const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {VEXTREL_OBS_HOST, path_utf8(module_dir_ / "vextrel-obs.dll")};
    argv.insert(argv.end(), steps.begin(), steps.end());
    ChildProcess host(argv, dir_ / "host.out", dir_ / "host.err");
    // The host gives up its own waits after two minutes; this is only a backstop.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while (std::chrono::steady_clock::now() < end) {
      if (auto status = host.poll()) return *status;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    host.kill();
    return -1;
  }

  std::string log() const { return read_file_or_empty(dir_ / "obs.log"); }

  TempDir dir_;
  // OBS's layout: <plugins>/vextrel-obs/bin/64bit/vextrel-obs.dll.
  fs::path module_dir_ = dir_ / "plugins" / "vextrel-obs" / "bin" / "64bit";
};

TEST_F(StandInObs, TheModuleLoadsAndRegistersItsHotkeyAndToolsMenuItem) {
  ASSERT_EQ(run_host({"hotkey", "buffer=1", "hotkey", "hotkey"}), 0) << log();
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("host: LoadLibrary ok\n"));
  EXPECT_THAT(text, HasSubstr("host: obs_module_ver " + std::to_string(LIBOBS_API_VER) + "\n"));
  EXPECT_THAT(text, HasSubstr("host: obs_module_name Vextrel\n"));
  EXPECT_THAT(text, HasSubstr("obs_module_load_locale en-US en-US\n"));
  EXPECT_THAT(text, HasSubstr("host: obs_module_load true\n"));
  // No locale file is read in the stand-in, so the texts are their keys.
  EXPECT_THAT(text, HasSubstr("obs_hotkey_register_frontend vextrel.clip_that ClipThat\n"));
  EXPECT_THAT(text, HasSubstr("obs_frontend_add_tools_menu_item ToolsMenu\n"));
  EXPECT_THAT(text, HasSubstr("obs_frontend_add_event_callback\n"));
  EXPECT_THAT(text, HasSubstr("obs_frontend_add_save_callback\n"));
  EXPECT_THAT(text, HasSubstr("obs_module_get_config_path settings.json\n"));
  // The hotkey without a replay buffer tells the user; with a stopped one it starts it, and
  // once that runs it saves a replay.
  EXPECT_THAT(text, HasSubstr("host: hotkey pressed\n"));
  EXPECT_THAT(text, HasSubstr("[vextrel-obs] user: OBS's replay buffer is off."));
  EXPECT_THAT(text, HasSubstr("obs_frontend_replay_buffer_start\n"));
  EXPECT_THAT(text, HasSubstr("[vextrel-obs] user: Starting the replay buffer."));
  EXPECT_THAT(text, HasSubstr("obs_frontend_replay_buffer_save\n"));
  EXPECT_LT(text.find("obs_frontend_replay_buffer_start\n"),
            text.find("obs_frontend_replay_buffer_save\n"));
  // Messages for the user reach the UI thread through OBS's UI task queue.
  EXPECT_THAT(text, HasSubstr("obs_queue_task 0 nowait\n"));
  // Without Vextrel.exe anywhere, the log says where it was looked for, the per-user install
  // folder among them.
  EXPECT_THAT(text, HasSubstr("The Vextrel program was not found."));
  EXPECT_THAT(text, HasSubstr(path_utf8(dir_ / "local" / "Programs" / "Vextrel" / "bin")));
  EXPECT_THAT(text, HasSubstr("obs_hotkey_unregister 7\n"));
  EXPECT_THAT(text, HasSubstr("host: unloaded\n"));
}

TEST_F(StandInObs, ASavedReplayRunsVextrelProcessAndTellsTheOutcome) {
  put_vextrel(module_dir_);
  const std::string replay = path_utf8(dir_ / "Replay 2024-05-01 20-15-03.mkv");
  ASSERT_EQ(run_host({"replay=" + replay, "wait=user: Your Short is ready"}), 0) << log();
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("[vextrel-obs] using " +
                              path_utf8(module_dir_ / "Vextrel.exe") + "\n"));
  EXPECT_THAT(text, HasSubstr("obs_frontend_get_last_replay\n"));
  EXPECT_THAT(text, HasSubstr("[vextrel-obs] user: Replay saved. Making your Short"));
  EXPECT_THAT(text, HasSubstr("[vextrel-obs] user: Your Short is ready: "
                              "/home/ana/Videos/Vextrel/formatted/"
                              "2024-05-01_20-15-03_Scene_vertical_split.mp4\n"));
  EXPECT_THAT(text, HasSubstr("host: saw user: Your Short is ready"));
  const std::string calls = read_file_or_empty(module_dir_ / "scripts" / "calls");
  EXPECT_THAT(calls, HasSubstr("--process " + replay + " --seconds 60 --scene=Gameplay\n"));
}

TEST_F(StandInObs, VextrelIsFoundInThePerUserInstallFolder) {
  const fs::path bin = dir_ / "local" / "Programs" / "Vextrel" / "bin";
  put_vextrel(bin);
  const std::string replay = path_utf8(dir_ / "replay.mkv");
  ASSERT_EQ(run_host({"replay=" + replay, "wait=user: Your Short is ready"}), 0) << log();
  EXPECT_THAT(log(), HasSubstr("[vextrel-obs] using " + path_utf8(bin / "Vextrel.exe") + "\n"));
  EXPECT_THAT(read_file_or_empty(bin / "scripts" / "calls"), HasSubstr("--process " + replay));
}

TEST_F(StandInObs, TheToolsMenuItemShowsANativeWindowOverOBSMainWindow) {
  put_vextrel(module_dir_);
  write_file(dir_ / "config" / "settings.json", R"({"seconds": 30, "facecam_source": "Phone"})");
  // The facecam source the settings name shows in its field; what the user types there is
  // kept without the blanks around it.
  ASSERT_EQ(run_host({"menu", "window=Facecam source", "type=Phone=>  NDI Cam  "}), 0) << log();
  EXPECT_THAT(read_file_or_empty(dir_ / "config" / "settings.json"),
              HasSubstr("\"facecam_source\": \"NDI Cam\""));
  EXPECT_THAT(read_file_or_empty(dir_ / "config" / "settings.json"), HasSubstr("\"seconds\": 30"));
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("host: menu clicked\n"));
  EXPECT_THAT(text, HasSubstr("obs_frontend_get_main_window_handle\n"));
  // A window of the module's own class, owned by the host's main window, made on the UI
  // thread, with its controls; gone once OBS closed.
  EXPECT_THAT(text, HasSubstr("host: dialog \"Vextrel\" owner=main visible=1 ui_thread=1 "));
  EXPECT_THAT(text, Not(HasSubstr("controls=0\n")));
  EXPECT_THAT(text, HasSubstr("host: dialog after exit: gone\n"));
}

TEST_F(StandInObs, TheWindowShowsTheAccountAndTheOutcomeOfASavedReplay) {
  put_vextrel(module_dir_);
  fs::copy_file(utf8_path(VEXTREL_OBS_STREAMS) / "status_linked.jsonl",
                module_dir_ / "scripts" / "status.jsonl");
  const std::string replay = path_utf8(dir_ / "replay.mkv");
  // The controller's threads change what the window shows through OBS's UI task queue.
  ASSERT_EQ(run_host({"menu", "window=Linked as ana.", "replay=" + replay,
                      "window=Last clip: Your Short is ready: "}),
            0)
      << log();
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("host: window shows Linked as ana.\n"));
  EXPECT_THAT(text, HasSubstr("host: window shows Last clip: Your Short is ready: \n"));
  const std::string calls = read_file_or_empty(module_dir_ / "scripts" / "calls");
  EXPECT_THAT(calls, HasSubstr("--status\n"));
  EXPECT_THAT(calls, HasSubstr("--process " + replay));
}

}  // namespace
}  // namespace vextrel
