// The length hotkeys of the tray application: every hotkey the settings hold is bound at once
// on a real X server (Xvfb, pressed with xdotool), and each press goes the way of "Clip that"
// (OBS stand-in, stand-in clip service) with its own clip length, the hotkey with the setting's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/clip_service.h"
#include "support/media.h"
#include "support/obs_stand_in.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/xvfb.h"
#include "vextrel_desktop/app.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeClipService;
using testing::ObsStandIn;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestClient;

// Waits, for a bounded time, until `done` is true.
template <class F>
bool wait_until(std::chrono::milliseconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(AppHotkeys, EachLengthHotkeyClipsItsOwnLength) {
  testing::Xvfb xvfb;
  ScopedEnv display("DISPLAY", xvfb.display());
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv session("XDG_SESSION_TYPE", std::nullopt);

  TempDir tmp;
  FakeClipService service;
  service.put_file("v1.mp4", "vertical");
  service.set_statuses({{200, testing::done_status("c1", {"v1.mp4"})}});
  ObsStandIn obs(tmp / "replays");
  obs.set_active(true);
  TestClient client(service.url());
  fs::create_directories(tmp / "obs-studio");

  AppOptions options;
  options.settings_path = tmp / "desktop.json";
  options.engine.client = client.shared();
  options.engine.ffmpeg = std::optional<std::string>{};
  options.engine.obs_dir = tmp / "obs-studio";
  options.engine.obs_running = [] { return true; };
  options.engine.sleep = client.sleep();
  options.engine.clock = [&client] { return client.now(); };
  App app(std::move(options));
  app.s.set(Json{{"obs_port", obs.port()},
                 {"seconds", 60},
                 {"hotkey_90", "F6"},
                 {"hotkey_30", "ctrl+F7"},
                 {"hotkey_120", "Alt+Shift+7"}});

  app.bind_hotkey();
  ASSERT_TRUE(wait_until(10s, [&] { return app.hk->running(); })) << "the hotkeys were not bound";

  struct Press {
    const char* keys;
    const char* keep_last;
  } presses[] = {
      {"F6", "90"}, {"ctrl+shift+c", "60"}, {"ctrl+F7", "30"}, {"alt+shift+7", "120"},
  };
  size_t uploads = 0;
  for (const Press& p : presses) {
    SCOPED_TRACE(p.keys);
    ASSERT_EQ(xvfb.run({"xdotool", "key", p.keys}).exit_code, 0);
    ASSERT_TRUE(wait_until(20s, [&] { return service.uploads().size() == uploads + 1; }))
        << "the press made no clip";
    ++uploads;
    EXPECT_EQ(service.uploads().back().keep_last, p.keep_last);
    ASSERT_TRUE(wait_until(20s, [&] { return !app.engine.busy(); }));
  }
  // The setting itself never changed.
  EXPECT_EQ(app.s["seconds"], Json(60));
  EXPECT_NE(testing::read_file(tmp / "desktop.json").find("\"seconds\": 60"), std::string::npos);
  app.hk->stop();
}

}  // namespace
}  // namespace vextrel::desktop
