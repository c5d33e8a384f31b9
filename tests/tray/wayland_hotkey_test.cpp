// The hotkey in a Wayland session and "Vextrel --clip", on the tray tests' desktop stack.
//
// The hotkey goes through the real xdg-desktop-portal on the stack's session bus, with a
// stand-in desktop backend (portal-backend-stand-in) that binds shortcuts without asking and
// lets the test press one. The application runs as in a Wayland session (WAYLAND_DISPLAY and
// XDG_SESSION_TYPE set) whose X11 windows are the stack's X server, as under XWayland.
//
// Like the other tray tests, the process first moves into a network namespace with only
// loopback up, so that the application's single-instance port and the clip service are its
// own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "support/desktop_stack.h"
#include "support/local_service.h"
#include "support/media.h"
#include "support/temp_dir.h"
#include "vextrel_client/hotkey_listener.h"
#include "vextrel_platform/process.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DesktopStack;
using testing::LocalClipService;
using testing::Program;
using testing::TempDir;
using testing::TrayHost;
using testing::wait_until;

const char* const PORTAL = "/usr/libexec/xdg-desktop-portal";
const char* const BACKEND_NAME = "org.freedesktop.impl.portal.desktop.vextreltest";
const char* const NO_APP = "Start OBS or Meld Studio first";

// `env` with `entry` ("NAME=value") in place of any entry of the same name.
std::vector<std::string> with(std::vector<std::string> env, const std::string& entry) {
  const std::string name = entry.substr(0, entry.find('=') + 1);
  env.erase(std::remove_if(env.begin(), env.end(),
                           [&](const std::string& e) { return e.rfind(name, 0) == 0; }),
            env.end());
  env.push_back(entry);
  return env;
}

class WaylandHotkey : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { network_error_ = testing::enter_loopback_only_network(); }

  void SetUp() override {
    ASSERT_EQ(network_error_, "") << "the tray test needs its own network namespace";
    for (const char* tool : {"Xvfb", "dbus-daemon", "dbus-monitor", "dunst", "busctl", "xdotool"})
      ASSERT_TRUE(which(tool)) << tool << " is not installed; run scripts/setup";
    ASSERT_TRUE(fs::exists(PORTAL)) << "xdg-desktop-portal is not installed; run scripts/setup";
    service_ = std::make_unique<LocalClipService>(tmp_ / "service");
    home_ = tmp_ / "home";
    fs::create_directories(home_);
    // Linked: the application does not open a browser to sign in.
    testing::write_file(home_ / ".config" / "Vextrel" / "device.json",
                        R"({"device_token": "tok", "device_id": "d1", "login": "streamer"})");
    stack_ = std::make_unique<DesktopStack>(tmp_ / "stack", TrayHost::none);
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const char* log : {"app.log", "portal.log", "backend.log", "backend-calls.log"})
        std::cerr << "---- " << log << " ----\n" << testing::log_tail(tmp_ / log, 4000) << "\n";
    }
    app_.reset();
    portal_.reset();
    backend_.reset();
    stack_.reset();
  }

  // The stand-in backend, then the portal that loads it; returns once both are on the bus.
  void start_portal(bool refuse) {
    fs::create_directories(tmp_ / "portals");
    testing::write_file(tmp_ / "portals" / "vextreltest.portal",
                        std::string("[portal]\nDBusName=") + BACKEND_NAME +
                            "\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts;\n"
                            "UseIn=vextreltest\n");
    std::vector<std::string> args = {VEXTREL_PORTAL_BACKEND, BACKEND_NAME,
                                     (tmp_ / "backend-calls.log").string()};
    if (refuse) args.push_back("--refuse");
    backend_ = std::make_unique<Program>(args, stack_->env(), tmp_ / "backend.log");
    ASSERT_TRUE(wait_until(10s, [&] { return stack_->has_name(BACKEND_NAME); }));
    std::vector<std::string> env = stack_->env();
    env = with(env, "XDG_CURRENT_DESKTOP=vextreltest");
    env.push_back("XDG_DESKTOP_PORTAL_DIR=" + (tmp_ / "portals").string());
    portal_ = std::make_unique<Program>(std::vector<std::string>{PORTAL, "--verbose"}, env,
                                        tmp_ / "portal.log");
    ASSERT_TRUE(wait_until(20s, [&] {
      return stack_->busctl({"get-property", "org.freedesktop.portal.Desktop",
                             "/org/freedesktop/portal/desktop",
                             "org.freedesktop.portal.GlobalShortcuts", "version"})
          .has_value();
    })) << "the portal does not offer global shortcuts";
  }

  std::vector<std::string> app_env(bool wayland) const {
    std::vector<std::string> env = stack_->app_env(home_, service_->api());
    if (wayland) {
      env = with(env, "WAYLAND_DISPLAY=wayland-vextrel-test");
      env = with(env, "XDG_SESSION_TYPE=wayland");
    }
    return env;
  }

  void launch(bool wayland) {
    app_ = std::make_unique<Program>(
        std::vector<std::string>{program(), "--background"}, app_env(wayland), tmp_ / "app.log");
  }

  static std::string program() { return (testing::binary_dir() / "desktop/Vextrel").string(); }

  // Presses the backend's bound shortcut `id`, as the desktop does when its keys are typed.
  bool press(const std::string& id) {
    return stack_
        ->run({"busctl", "--address=" + stack_->bus(), "call", BACKEND_NAME,
               "/org/freedesktop/portal/desktop", "com.vextrel.test.PortalBackend", "Press", "s",
               id})
        .exit_code == 0;
  }

  std::string backend_calls() { return testing::read_file_or_empty(tmp_ / "backend-calls.log"); }

  int notified_count(const std::string& body) {
    auto all = stack_->notifications();
    return static_cast<int>(std::count(all.begin(), all.end(), body));
  }

  ProcessResult clip_command(const std::vector<std::string>& env) {
    ProcessOptions o;
    o.timeout = 30;
    o.env_overrides = env;
    return run_process({program(), "--clip"}, o);
  }

  TempDir tmp_;
  fs::path home_;
  std::unique_ptr<LocalClipService> service_;
  std::unique_ptr<DesktopStack> stack_;
  std::unique_ptr<Program> backend_, portal_, app_;
  inline static std::string network_error_;
};

TEST_F(WaylandHotkey, ThePortalBindsTheHotkeyAndEachActivationClips) {
  ASSERT_NO_FATAL_FAILURE(start_portal(false));
  launch(true);
  // One shortcut, "clip", with the hotkey setting as its preferred trigger.
  ASSERT_TRUE(wait_until(20s, [&] {
    return backend_calls().find(" clip description=Clip that preferred_trigger=CTRL+SHIFT+c\n") !=
           std::string::npos;
  })) << backend_calls();
  ASSERT_TRUE(press("clip"));
  ASSERT_TRUE(wait_until(10s, [&] { return notified_count(NO_APP) == 1; }))
      << "the portal's Activated did not run Clip that";
  ASSERT_TRUE(press("clip"));
  ASSERT_TRUE(wait_until(10s, [&] { return notified_count(NO_APP) == 2; }));
  for (const auto& body : stack_->notifications())
    EXPECT_EQ(body.find("X11 windows only"), std::string::npos) << body;

  // Once the application is gone, its session is closed in the backend too.
  const std::string session = [&] {
    const std::string calls = backend_calls();
    const size_t at = calls.find("CreateSession ");
    return calls.substr(at + 14, calls.find('\n', at) - at - 14);
  }();
  app_.reset();
  EXPECT_TRUE(wait_until(10s, [&] {
    return backend_calls().find("Close " + session + "\n") != std::string::npos;
  })) << backend_calls();
}

TEST_F(WaylandHotkey, ANewHotkeyIsANewSessionAndTheOldOneIsClosed) {
  ASSERT_NO_FATAL_FAILURE(start_portal(false));
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", stack_->bus());
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-vextrel-test");
  testing::ScopedEnv display("DISPLAY", stack_->display());
  std::atomic<int> presses{0};
  HotkeyListener listener;
  listener.start("<ctrl>+<shift>+c", [&] { ++presses; });
  EXPECT_EQ(listener.limitation(), "");
  ASSERT_TRUE(press("clip"));
  ASSERT_TRUE(wait_until(10s, [&] { return presses == 1; }));

  // The new combination is bound in a session of its own; the old session is closed first,
  // so a press reaches the listener once.
  const std::string calls = backend_calls();
  const size_t at = calls.find("CreateSession ") + 14;
  const std::string first = calls.substr(at, calls.find('\n', at) - at);
  listener.start("<alt>+<f9>", [&] {
    ++presses;
    listener.stop();  // from its own callback: ends once the callback returns
  });
  EXPECT_NE(backend_calls().find("Close " + first + "\n"), std::string::npos) << backend_calls();
  EXPECT_NE(backend_calls().find(" clip description=Clip that preferred_trigger=ALT+F9\n"),
            std::string::npos)
      << backend_calls();
  ASSERT_TRUE(press("clip"));
  ASSERT_TRUE(wait_until(10s, [&] { return presses == 2 && !listener.running(); }));
  // Stopped from its callback, the listener closed its session too.
  EXPECT_TRUE(wait_until(10s, [&] {
    const std::string now = backend_calls();
    size_t closes = 0;
    for (size_t at = 0; (at = now.find("\nClose ", at)) != std::string::npos; ++at) ++closes;
    return closes == 2;
  })) << backend_calls();
}

TEST_F(WaylandHotkey, WithoutAWillingPortalTheX11GrabStandsInAndSaysSoOnce) {
  struct Case {
    const char* name;
    bool portal, refuse;
    std::string why;
  } cases[] = {
      {"no portal", false, false, "the desktop offers no global shortcuts portal"},
      {"the desktop refuses", true, true, "the desktop's global shortcuts portal refused the hotkey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.portal) {
      ASSERT_NO_FATAL_FAILURE(start_portal(c.refuse));
    }
    launch(true);
    const std::string notice =
        "The hotkey reaches X11 windows only (" + c.why +
        "). To clip from any window, bind the command Vextrel --clip to a key in your "
        "desktop's keyboard settings.";
    ASSERT_TRUE(wait_until(20s, [&] { return notified_count(notice) == 1; }))
        << ::testing::PrintToString(stack_->notifications());
    const int before = notified_count(NO_APP);
    ASSERT_EQ(stack_->run({"xdotool", "key", "ctrl+shift+c"}).exit_code, 0);
    ASSERT_TRUE(wait_until(10s, [&] { return notified_count(NO_APP) == before + 1; }))
        << "the X11 grab did not run Clip that";
    EXPECT_EQ(notified_count(notice), 1);
    app_.reset();
    portal_.reset();
    backend_.reset();
  }
}

TEST_F(WaylandHotkey, ClipCommandAsksTheRunningTray) {
  // No tray: an error and status 1, and no tray of its own.
  ProcessResult alone = clip_command(app_env(false));
  EXPECT_EQ(alone.exit_code, 1);
  EXPECT_EQ(alone.err,
            "Vextrel: no Vextrel tray app runs in this desktop session. Start Vextrel first; then "
            "Vextrel --clip asks it to clip.\n");
  EXPECT_FALSE(stack_->has_name("com.vextrel.Desktop"));

  launch(false);
  ASSERT_TRUE(wait_until(20s, [&] { return stack_->has_name("com.vextrel.Desktop"); }));
  for (int n = 1; n <= 2; ++n) {
    ProcessResult asked = clip_command(app_env(false));
    EXPECT_EQ(asked.exit_code, 0) << asked.err;
    EXPECT_EQ(asked.out + asked.err, "");
    ASSERT_TRUE(wait_until(10s, [&] { return notified_count(NO_APP) == n; }))
        << "Vextrel --clip did not run Clip that";
  }
  EXPECT_TRUE(app_->running());
}

}  // namespace
}  // namespace vextrel::desktop
