// The OBS integration against a real OBS Studio on a virtual X display.
//
// OBS tries to reach the internet when it starts, so this test process first
// moves into a network namespace of its own where only loopback is up; the X
// server, OBS and our clients all live there. OBS runs twice: once to make its
// first-run configuration, once after we switched its websocket server on.
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/local_service.h"
#include "support/real_obs.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/xvfb.h"
#include "vextrel_platform/process.h"
#include "vextrel_desktop/engine.h"
#include "vextrel_desktop/ini_file.h"
#include "vextrel_desktop/obs_folders.h"
#include "vextrel_desktop/obs_profile.h"
#include "vextrel_desktop/obs_websocket_config.h"
#include "vextrel_desktop/obsws.h"
#include "vextrel_service/obs_frames.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

using testing::LocalClipService;
using testing::ObsStudio;
using testing::wait_until;

class RealObs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { network_error_ = testing::enter_loopback_only_network(); }

  void SetUp() override {
    ASSERT_EQ(network_error_, "") << "the OBS test needs its own network namespace (run as root)";
    ASSERT_TRUE(which("obs")) << "OBS Studio is not installed; run scripts/setup";
    ASSERT_TRUE(which("Xvfb")) << "Xvfb is not installed; run scripts/setup";
    ASSERT_TRUE(testing::take_machine_wide_obs_turn(10min)) << "another OBS test kept running";
    ASSERT_FALSE(obs_running()) << "an OBS Studio runs already; close it for this test";
    display_ = std::make_unique<testing::Xvfb>();
    obs_ = std::make_unique<ObsStudio>(display_->display(), tmp_.path() / "home", tmp_.path());
    obs_dir_ = obs_->config_dir();
  }

  void TearDown() override {
    if (HasFailure() && obs_) std::cerr << obs_->output_tail() << "\n";
    obs_.reset();
    display_.reset();
  }

  void start_obs() { obs_->start(); }
  bool wait_for_main_window() { return obs_->wait_for_main_window(); }
  bool quit_obs() { return obs_->quit(); }

  TempDir tmp_;
  fs::path obs_dir_;
  std::unique_ptr<testing::Xvfb> display_;  // stopped last: declared before OBS
  std::unique_ptr<ObsStudio> obs_;
  inline static std::string network_error_;
};

TEST_F(RealObs, SwitchesTheServerOnAndSavesAReplay) {
  testing::write_file(obs_dir_ / "global.ini", testing::FIRST_RUN_GLOBAL_INI);

  // First run: OBS writes its configuration, with the websocket server off.
  start_obs();
  ASSERT_TRUE(wait_for_main_window()) << "OBS did not open its window";
  EXPECT_TRUE(obs_running());
  ASSERT_TRUE(quit_obs()) << "OBS did not quit cleanly";
  EXPECT_FALSE(obs_running());

  auto state = read_state(obs_dir_);
  ASSERT_TRUE(state) << "no websocket settings after OBS's first run";
  EXPECT_FALSE(state->enabled);
  EXPECT_TRUE(state->auth);
  EXPECT_EQ(state->source, obs_dir_ / "global.ini");

  // With OBS closed: switch the server on, and give the profile a small canvas,
  // a replay buffer and a folder of our own for the replays.
  EnableResult enabled = enable_websocket(obs_dir_);
  EXPECT_TRUE(enabled.changed);
  EXPECT_EQ(enabled.port, DEFAULT_PORT);
  EXPECT_FALSE(enabled.password.empty());
  EXPECT_NE(std::find(enabled.files.begin(), enabled.files.end(), obs_dir_ / "global.ini"),
            enabled.files.end());

  const fs::path replays = tmp_ / "replays";
  fs::create_directories(replays);
  const fs::path profile = obs_dir_ / "basic" / "profiles" / "Untitled" / "basic.ini";
  ASSERT_TRUE(fs::exists(profile));
  TextFile basic = _read_text(profile);
  std::string text = ini_set_section(
      basic.text, "Video",
      {{"BaseCX", "640"}, {"BaseCY", "360"}, {"OutputCX", "640"}, {"OutputCY", "360"}});
  text = ini_set_section(text, "Output", {{"Mode", "Simple"}});
  text = ini_set_section(text, "SimpleOutput",
                         {{"RecRB", "true"}, {"RecRBTime", "20"}, {"FilePath", replays.string()}});
  testing::write_file(profile, text);

  // Second run: the server listens with the password we wrote.
  start_obs();
  ASSERT_TRUE(obs_->wait_for_port(enabled.port)) << "OBS's websocket server did not start";
  EXPECT_TRUE(obs_running());

  OBSClient wrong("127.0.0.1", enabled.port, "not-the-password");
  EXPECT_THROW(wrong.connect(), AuthError);

  OBSClient obs("127.0.0.1", enabled.port, enabled.password);
  obs.connect();
  Json version = obs.call("GetVersion");
  EXPECT_EQ(version.value("obsWebSocketVersion", "").substr(0, 2), "5.");

  // The service's reader of OBS's frame stats finds the server through the same files, and
  // OBS's frame count goes on between two readings.
  service::ObsFrameReader frames(
      service::ObsFrameReaderOptions{[this] { return std::optional(obs_dir_); }, 0, 2, {}});
  const auto first = frames.read();
  ASSERT_TRUE(first) << "no frame stats from the running OBS";
  EXPECT_NEAR(first->frame_budget_ms, 1000.0 / 30, 0.01);  // OBS's default 30 fps
  std::this_thread::sleep_for(1s);
  const auto second = frames.read();
  ASSERT_TRUE(second);
  EXPECT_GT(second->render_total, first->render_total);
  EXPECT_GT(second->average_render_ms, 0);

  // The replay buffer encodes nothing without a video source.
  testing::add_colour_source(obs);

  obs.call("StartReplayBuffer");
  ASSERT_TRUE(wait_until(30s, [&] {
    return obs.call("GetReplayBufferStatus").value("outputActive", false);
  })) << "the replay buffer did not start";
  try {
    obs.call("StartReplayBuffer");
    ADD_FAILURE() << "starting a running replay buffer succeeded";
  } catch (const OBSError& e) {
    EXPECT_EQ(e.code(), 500) << e.what();
  }

  std::this_thread::sleep_for(2s);  // a little video in the buffer
  obs.call("SaveReplayBuffer");
  fs::path saved;
  std::uintmax_t last_size = 0;
  bool settled = wait_until(60s, [&] {
    std::string path;
    try {
      path = obs.call("GetLastReplayBufferReplay").value("savedReplayPath", "");
    } catch (const OBSError&) {
      return false;  // nothing saved yet
    }
    std::error_code ec;
    auto size = path.empty() ? 0 : fs::file_size(path, ec);
    if (ec || size == 0) return false;
    bool same = path == saved && size == last_size;
    saved = path;
    last_size = size;
    return same;
  });
  ASSERT_TRUE(settled) << "no saved replay reported; last path: " << saved;
  EXPECT_EQ(saved.parent_path(), replays);
  EXPECT_EQ(saved.extension(), ".mkv");
  EXPECT_EQ(saved.filename().string().rfind("Replay ", 0), 0u) << saved;
  EXPECT_EQ(testing::read_file_or_empty(saved).substr(0, 4), "\x1A\x45\xDF\xA3")
      << "not a Matroska file";

  obs.close();
  ASSERT_TRUE(quit_obs()) << "OBS did not quit cleanly";
  EXPECT_FALSE(obs_running());
  EXPECT_FALSE(frames.read()) << "frame stats from an OBS that quit";

  // OBS saved what it had read: the server stays on with our password.
  state = read_state(obs_dir_);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->enabled);
  EXPECT_EQ(state->password, enabled.password);
}

// From OBS's first run to a vertical clip, through the capture engine alone:
// it switches the websocket server and the replay buffer on in OBS's files,
// connects once OBS is started again, and "Clip that" ends with a Short from the
// local clip service. Then OBS's own dialog changes the password and port (in
// global.ini, the file OBS 29.0 reads), and a profile whose replay buffer is
// off meets the engine while OBS runs.
TEST_F(RealObs, EngineFromAFreshConfigurationToAVerticalClip) {
  ASSERT_NO_THROW(obs_->first_run());
  ASSERT_TRUE(fs::is_directory(obs_dir_ / "plugin_config")) << "OBS made no plugin_config";

  // The test's own choices, while OBS is closed: a small canvas and a folder of
  // ours for the replays. The replay buffer itself is left to the engine.
  const fs::path profile = obs_->profile_ini();
  EXPECT_FALSE(profile_replay_buffer_on(profile, REPLAY_SECONDS));
  obs_->use_canvas(tmp_.path() / "replays");

  LocalClipService service(tmp_.path() / "service", {"--ffmpeg-threads", "2"});
  std::mutex mutex;
  std::vector<std::string> notes, logs;
  Vextrel::Options co;
  co.api = service.api();
  co.store = std::make_shared<TokenStore>((tmp_.path() / "device.json").string());
  co.root = (tmp_.path() / "library").string();
  co.source = "desktop";
  co.log = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    logs.push_back(line);
  };
  auto cn = std::make_shared<Vextrel>(co);
  {
    Json start = cn->link_start("OBS test");
    ASSERT_EQ(service.approve(start["user_code"].get<std::string>()), "");
    cn->link_wait(start, 60);
  }
  ASSERT_TRUE(cn->linked());

  Settings settings(tmp_.path() / "desktop.json");
  settings.set("seconds", 30);
  auto make_engine = [&] {
    EngineOptions o;
    o.client = cn;
    o.notify = [&](const std::string& m) {
      std::lock_guard lock(mutex);
      notes.push_back(m);
    };
    o.obs_dir = obs_dir_;
    o.ffmpeg = which("ffmpeg");
    return std::make_unique<Engine>(settings, o);
  };
  auto engine = make_engine();
  EXPECT_EQ(engine->ensure_websocket_config(), "restart_obs");
  EXPECT_TRUE(engine->restart_needed());
  EXPECT_TRUE(profile_replay_buffer_on(profile, REPLAY_SECONDS));
  const int port = settings["obs_port"];
  const std::string password = settings["obs_password"];
  EXPECT_EQ(port, DEFAULT_PORT);
  EXPECT_FALSE(password.empty());  // OBS made one on its first run
  EXPECT_EQ(engine->detect(), std::nullopt);

  start_obs();
  ASSERT_TRUE(obs_->wait_for_port(port)) << "OBS's websocket server did not start";
  {
    // The user's scene gets a video source (the replay buffer records nothing
    // without one); the test does it through a connection of its own.
    OBSClient own("127.0.0.1", port, password);
    own.connect();
    testing::add_colour_source(own);
  }
  EXPECT_EQ(engine->ensure_websocket_config(), "ok");
  EXPECT_EQ(engine->detect(), "obs");
  std::shared_ptr<OBSClient> obs = engine->connect_obs();
  ASSERT_NE(obs, nullptr);
  EXPECT_FALSE(engine->restart_needed());
  ASSERT_TRUE(wait_until(30s, [&] {
    return obs->call("GetReplayBufferStatus").value("outputActive", false);
  })) << "the replay buffer did not start";

  std::this_thread::sleep_for(3s);  // a little video in the buffer
  const auto pressed = std::chrono::steady_clock::now();

  Json outcome = engine->clip_that();
  std::cout << "[ timing ] clip_that to its outcome: "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count()
            << " s\n";
  ASSERT_EQ(outcome["status"], "done") << outcome << "\n" << ::testing::PrintToString(logs);
  ASSERT_FALSE(outcome["formatted"].empty()) << outcome;
  const std::string short_path = outcome["formatted"][0];
  auto [w, h] = testing::video_size(short_path);
  EXPECT_GT(h, w) << short_path << " is " << w << "x" << h;
  EXPECT_EQ(fs::path(short_path).parent_path(), tmp_.path() / "library" / "Vextrel" / "formatted");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(notes, (std::vector<std::string>{"Clip saved (30s). Making your Short…",
                                               "Your Short is ready: " + short_path}));
    notes.clear();
  }
  engine->drop_obs();
  obs.reset();
  ASSERT_TRUE(quit_obs()) << "OBS did not quit cleanly";

  // The user changes password and port in OBS's dialog, which OBS 29.0 saves to
  // global.ini alone (config.json, which it never reads, keeps the old ones), and
  // switches the replay buffer off in its output settings.
  TextFile global = _read_bytes(obs_dir_ / "global.ini");
  testing::write_file(
      obs_dir_ / "global.ini",
      ini_set_section(global.text, "OBSWebSocket",
                      {{"ServerPort", "4466"}, {"ServerPassword", "ChangedInOBS"}}));
  testing::write_file(
      profile, ini_set_section(_read_bytes(profile).text, "SimpleOutput", {{"RecRB", "false"}}));
  ASSERT_EQ(read_state(obs_dir_)->password, "ChangedInOBS");

  start_obs();
  ASSERT_TRUE(obs_->wait_for_port(4466)) << "OBS's websocket server did not start on the new port";
  engine = make_engine();  // the next run of the application
  EXPECT_EQ(engine->ensure_websocket_config(), "ok");
  EXPECT_EQ(settings["obs_port"], 4466);
  EXPECT_EQ(settings["obs_password"], "ChangedInOBS");
  EXPECT_FALSE(profile_replay_buffer_on(profile, REPLAY_SECONDS));  // OBS runs: left alone
  EXPECT_EQ(engine->detect(), "obs");
  // OBS answers 604 for the switched-off buffer, also after the engine set the
  // profile parameters: the plain message, and one notification. That answer came over a
  // connection made with the password from OBS's dialog; a client whose buffer could not be
  // started is not kept, so nothing reads as connected.
  try {
    engine->connect_obs();
    ADD_FAILURE() << "the replay buffer started";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), REPLAY_BUFFER_UNAVAILABLE);
  }
  EXPECT_EQ(engine->obs(), nullptr);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(notes, std::vector<std::string>{REPLAY_BUFFER_UNAVAILABLE});
  }
  engine->drop_obs();
  ASSERT_TRUE(quit_obs()) << "OBS did not quit cleanly";
  // OBS kept what the engine set; at its next start the buffer comes on.
  EXPECT_TRUE(profile_replay_buffer_on(profile, REPLAY_SECONDS));
  start_obs();
  ASSERT_TRUE(obs_->wait_for_port(4466));
  EXPECT_EQ(engine->ensure_websocket_config(), "ok");
  std::shared_ptr<OBSClient> again = engine->connect_obs();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(wait_until(30s, [&] {
    return again->call("GetReplayBufferStatus").value("outputActive", false);
  })) << "the replay buffer did not start after the restart";
  again.reset();
  engine->drop_obs();
  ASSERT_TRUE(quit_obs()) << "OBS did not quit cleanly";
}

}  // namespace
}  // namespace vextrel::desktop
