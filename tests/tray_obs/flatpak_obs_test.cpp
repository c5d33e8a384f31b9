// The OBS Studio that Flathub ships (com.obsproject.Studio) keeps its settings where Flatpak
// points its XDG_CONFIG_HOME: ~/.var/app/com.obsproject.Studio/config/obs-studio. Here the
// real OBS runs with exactly that variable while Vextrel runs in the user's ordinary
// environment, on one desktop stack in a network namespace with only loopback up.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/desktop_stack.h"
#include "support/hotkey_short.h"
#include "support/local_service.h"
#include "support/media.h"
#include "support/real_obs.h"
#include "support/temp_dir.h"
#include "support/tray_item.h"
#include "support/wait.h"
#include "vextrel_desktop/engine.h"
#include "vextrel_desktop/obs_folders.h"
#include "vextrel_desktop/obs_profile.h"
#include "vextrel_desktop/obs_websocket_config.h"
#include "vextrel_desktop/obsws.h"
#include "vextrel_platform/obs_process.h"
#include "vextrel_platform/process.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::DesktopStack;
using testing::LocalClipService;
using testing::MenuItem;
using testing::ObsStudio;
using testing::Program;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TrayHost;
using testing::TrayItem;
using testing::wait_until;

// Fixture for two tests that differ in which OBS installs have settings. SetUp builds the desktop
// stack and the Flatpak-style OBS. usual_ is made only by the test that needs both folders, and
// app_ only by the one that runs the tray program.
class FlatpakObs : public ::testing::Test {
 protected:
  // Only stores the result. SetUp asserts that it is empty, so a namespace that could not be
  // entered fails each test of the suite with the reason as its message.
  static void SetUpTestSuite() { network_error_ = testing::enter_loopback_only_network(); }

  void SetUp() override {
    ASSERT_EQ(network_error_, "") << "the test needs its own network namespace";
    for (const char* tool : {"obs", "Xvfb", "dbus-daemon", "dbus-monitor", "dunst", "busctl",
                             "gtk-sni-tray-standalone", "xdotool", "ffprobe"})
      ASSERT_TRUE(which(tool)) << tool << " is not installed; run scripts/setup";
    // The turn comes before the check for a running OBS. The other way round, the OBS of another
    // test that still holds the turn would fail this one instead of making it wait.
    ASSERT_TRUE(testing::take_machine_wide_obs_turn(10min)) << "another OBS test kept running";
    ASSERT_FALSE(obs_running()) << "an OBS Studio runs already; close it for this test";
    home_ = tmp_ / "home";
    stack_ = std::make_unique<DesktopStack>(tmp_ / "stack", TrayHost::sni);
    // Flatpak's own variable for the app; HOME stays the user's.
    flatpak_ = std::make_unique<ObsStudio>(
        stack_->display(), home_, tmp_ / "flatpak",
        std::vector<std::string>{"XDG_CONFIG_HOME=" +
                                 (home_ / ".var/app/com.obsproject.Studio/config").string()});
  }

  void TearDown() override {
    if (HasFailure()) {
      // usual_ is null in the test that has only the Flatpak OBS, hence the check on the pointer.
      for (ObsStudio* obs : {flatpak_.get(), usual_.get()})
        if (obs) std::cerr << obs->output_tail(6000) << "\n";
      std::cerr << "---- app.log ----\n" << testing::log_tail(tmp_ / "app.log", 4000) << "\n";
      std::cerr << "notifications: " << ::testing::PrintToString(stack_->notifications()) << "\n";
    }
    // The tray program goes first and the stack last, because the program and both OBS instances
    // use the stack's display.
    app_.reset();
    flatpak_.reset();
    usual_.reset();
    stack_.reset();
  }

  fs::path usual_dir() const { return home_ / ".config" / "obs-studio"; }

  // Declared first and so destroyed last: the home, the logs and the replay folders of the members
  // below all lie in it.
  TempDir tmp_;
  fs::path home_;
  std::unique_ptr<DesktopStack> stack_;
  std::unique_ptr<ObsStudio> flatpak_, usual_;
  std::unique_ptr<Program> app_;
  inline static std::string network_error_;
};

// Only the Flatpak OBS is installed: the tray switches the websocket server on in its files,
// connects once it runs, and the hotkey ends in a Short.
TEST_F(FlatpakObs, TheTrayFindsItsFolderAndTheHotkeyMakesAShort) {
  ASSERT_NO_THROW(flatpak_->first_run());
  flatpak_->use_canvas(tmp_ / "replays");
  // The starting point must be a disabled server, or finding it enabled later would not show that
  // the application did it. Where no state can be read, a default WebSocketState is checked
  // instead.
  ASSERT_FALSE(read_state(flatpak_->config_dir()).value_or(WebSocketState{}).enabled);
  // Checked here, after the application has edited OBS's files, and at the end, so a folder
  // created at the usual path in between shows up.
  ASSERT_FALSE(fs::exists(usual_dir()));

  LocalClipService service(tmp_ / "service", {"--ffmpeg-threads", "2"});
  testing::write_browser_stand_in(tmp_ / "browser", tmp_ / "opened");
  // The user's session: XDG_CONFIG_HOME is ~/.config, as it is outside the sandbox.
  app_ = std::make_unique<Program>(
      std::vector<std::string>{(testing::binary_dir() / "desktop" / "Vextrel").string()},
      stack_->app_env(home_, service.api(), tmp_ / "browser"), tmp_ / "app.log");
  TrayItem tray(*stack_);
  ASSERT_TRUE(tray.found()) << "the application did not register its tray item";
  ASSERT_TRUE(stack_->notification(
      "OBS connection turned on. Start OBS (once) and Vextrel will connect.", 30s))
      << ::testing::PrintToString(stack_->notifications());
  // Read back from the file on disk, because the test's own client further down needs the same
  // port and password.
  const std::optional<WebSocketState> ws = read_state(flatpak_->config_dir());
  ASSERT_TRUE(ws && ws->enabled);
  EXPECT_TRUE(profile_replay_buffer_on(flatpak_->profile_ini(), REPLAY_SECONDS));
  EXPECT_FALSE(fs::exists(usual_dir()));
  EXPECT_THAT(testing::read_file_or_empty(tmp_ / "app.log"),
              HasSubstr("Vextrel: OBS's settings folder: " + flatpak_->config_dir().string() +
                        " (the Flatpak OBS's folder; there is no other)\n"));

  MenuItem m = tray.menu_when([](const MenuItem& m) {
    const MenuItem* code = m.find("Your code: ");
    return code && code->visible;
  });
  ASSERT_TRUE(m.find("Your code: ")) << ::testing::PrintToString(m.labels());
  // "Your code: " is 11 characters long, so substr(11) leaves just the code: "Your code: AB12"
  // gives "AB12". An empty string from approve means success.
  ASSERT_EQ(service.approve(m.at("Your code: ").label.substr(11)), "");
  m = tray.menu_when([](const MenuItem& m) { return m.find("Signed in") != nullptr; });
  ASSERT_TRUE(m.find("Signed in")) << ::testing::PrintToString(m.labels());

  flatpak_->start();
  ASSERT_TRUE(flatpak_->wait_for_port(ws->port)) << "OBS's websocket server did not start";
  OBSClient own("127.0.0.1", ws->port, ws->password);
  own.connect();
  testing::add_colour_source(own);
  ASSERT_TRUE(stack_->notification("Connected to OBS. Press Ctrl+Shift+C", 30s))
      << ::testing::PrintToString(stack_->notifications());
  testing::AnnouncedShort made;
  // A fatal assertion inside the helper only returns from the helper. The macro makes this test
  // stop too, before made.path is used.
  ASSERT_NO_FATAL_FAILURE(testing::hotkey_to_short(*stack_, own, made));
  const fs::path short_path = made.path;
  auto [w, h] = testing::video_size(short_path);
  EXPECT_GT(h, w) << short_path << " is " << w << "x" << h;

  // The service is a local that ends with this body, before TearDown, so the application is
  // stopped here while the service still runs.
  app_.reset();
  own.close();
  EXPECT_TRUE(flatpak_->quit()) << "OBS did not quit cleanly";
  EXPECT_FALSE(fs::exists(usual_dir()));
}

// Both OBS installs have settings, the usual one saved last; while the Flatpak OBS runs, its
// process tells which folder is read, and the engine switches the server on there.
TEST_F(FlatpakObs, WithBothFoldersTheRunningObsDecides) {
  // Same display and home as flatpak_, but with no XDG_CONFIG_HOME passed, which is the difference
  // between the two installs.
  usual_ = std::make_unique<ObsStudio>(stack_->display(), home_, tmp_ / "usual");
  ASSERT_NO_THROW(usual_->first_run());
  ASSERT_NO_THROW(flatpak_->first_run());
  flatpak_->use_canvas(tmp_ / "replays");
  // The Flatpak OBS ran second and use_canvas came after it, so its files would be the newer ones.
  // If the usual global.ini was saved at 12:00, both get 11:00. The error code lets a name that is
  // absent from the Flatpak folder be skipped.
  for (const char* name : {"global.ini", "user.ini"}) {
    std::error_code ec;
    fs::last_write_time(flatpak_->config_dir() / name,
                        fs::last_write_time(usual_->config_dir() / "global.ini") - 1h, ec);
  }
  // The engine in the user's ordinary environment.
  ScopedEnv home("HOME", home_.string());
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  ObsFolderChoice closed = find_obs_config_dir();
  EXPECT_EQ(closed.dir, usual_->config_dir());
  EXPECT_THAT(closed.reason, HasSubstr("saved last"));

  flatpak_->start();
  ASSERT_TRUE(flatpak_->wait_for_main_window()) << "OBS did not open its window";
  // What the running OBS shows: Flatpak's variable and its log file open in its folder.
  const std::vector<ObsProcessHints> hints = obs_process_hints();
  // Fatal, since the lines below index hints[0].
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].pid, flatpak_->pid());
  // config_dir() ends in obs-studio, while the variable names the folder above it.
  EXPECT_EQ(hints[0].xdg_config_home, flatpak_->config_dir().parent_path().string());
  EXPECT_EQ(hints[0].home, home_.string());
  // The trailing slash keeps a sibling such as obs-studio-old from matching. rfind with position 0
  // tests only the start of the path.
  const std::string inside = flatpak_->config_dir().string() + "/";
  EXPECT_TRUE(std::any_of(hints[0].open_files.begin(), hints[0].open_files.end(),
                          [&](const std::string& f) { return f.rfind(inside, 0) == 0; }))
      << ::testing::PrintToString(hints[0].open_files);

  // The mutex and the lines are declared before the engine, so they outlive it and the log
  // callback that refers to them.
  std::mutex mutex;
  std::vector<std::string> logs;
  Vextrel::Options co;
  co.api = "http://127.0.0.1:9";
  co.store = std::make_shared<TokenStore>((tmp_ / "device.json").string());
  co.root = (tmp_ / "library").string();
  co.log = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    logs.push_back(line);
  };
  Settings settings(tmp_ / "desktop.json");
  EngineOptions o;
  o.client = std::make_shared<Vextrel>(co);
  o.ffmpeg = std::optional<std::string>();
  Engine engine(settings, o);
  // Its server is off and it runs: the user is asked to close it.
  EXPECT_EQ(engine.ensure_websocket_config(), "close_obs");
  // By file times alone the usual folder would win, as it did above with OBS closed. The running
  // process outweighs that.
  EXPECT_EQ(engine.obs_dir(), flatpak_->config_dir());
  {
    // The lock ends with this block. Held across a later engine call that logs on this thread, it
    // would deadlock, as std::mutex is not recursive.
    std::lock_guard lock(mutex);
    EXPECT_THAT(logs, ::testing::Contains("Vextrel: OBS's settings folder: " +
                                          flatpak_->config_dir().string() +
                                          " (both folders exist; the running OBS (process " +
                                          std::to_string(flatpak_->pid()) +
                                          ") has files open in it)"));
  }
  ASSERT_TRUE(flatpak_->quit()) << "OBS did not quit cleanly";

  // OBS saved its settings as it quit: its folder stays the one.
  EXPECT_EQ(engine.ensure_websocket_config(), "restart_obs");
  EXPECT_EQ(engine.obs_dir(), flatpak_->config_dir());
  const std::optional<WebSocketState> ws = read_state(flatpak_->config_dir());
  ASSERT_TRUE(ws && ws->enabled);
  // The engine must not have switched the server on in the other folder as well.
  EXPECT_FALSE(read_state(usual_->config_dir()).value_or(WebSocketState{}).enabled);

  flatpak_->start();
  ASSERT_TRUE(flatpak_->wait_for_port(ws->port)) << "OBS's websocket server did not start";
  {
    OBSClient own("127.0.0.1", ws->port, ws->password);
    own.connect();
    testing::add_colour_source(own);
  }
  // Third answer of the sequence: close_obs while OBS ran with the server off, restart_obs once
  // the files were changed, ok now that it runs with them.
  EXPECT_EQ(engine.ensure_websocket_config(), "ok");
  std::shared_ptr<OBSClient> obs = engine.connect_obs();
  ASSERT_NE(obs, nullptr);
  // Nothing in this test starts the replay buffer, so it has to become active through the engine's
  // connection. A reply without outputActive counts as not active, and polling goes on.
  EXPECT_TRUE(wait_until(30s, [&] {
    return obs->call("GetReplayBufferStatus").value("outputActive", false);
  })) << "the replay buffer did not start";
  // This pointer shares the engine's client, so it is released before the engine drops its own,
  // and both go before OBS is asked to quit.
  obs.reset();
  engine.drop_obs();
  EXPECT_TRUE(flatpak_->quit()) << "OBS did not quit cleanly";
}

}  // namespace
}  // namespace vextrel::desktop
