// The hotkey in a Wayland session and "Vextrel --clip", on the tray tests' desktop stack.
//
// The hotkey goes through the real xdg-desktop-portal on the stack's session bus, with a
// stand-in desktop backend (portal-backend-stand-in) that binds shortcuts without asking (or
// holds the answer, as a desktop whose user has not confirmed yet) and lets the test press
// one, or send an activation for any session and shortcut. The application runs as in a Wayland session (WAYLAND_DISPLAY and
// XDG_SESSION_TYPE set) whose X11 windows are the stack's X server, as under XWayland.
//
// Like the other tray tests, the process first moves into a network namespace with only
// loopback up, so that the application's single-instance port and the clip service are its
// own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>

#include "support/desktop_stack.h"
#include "support/local_service.h"
#include "support/media.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "vextrel_client/hotkey_listener.h"
#include "vextrel_desktop/app.h"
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
  // `mode` is the backend's flag: "--refuse", "--hold" or none.
  void start_portal(const std::string& mode = "") {
    fs::create_directories(tmp_ / "portals");
    testing::write_file(tmp_ / "portals" / "vextreltest.portal",
                        std::string("[portal]\nDBusName=") + BACKEND_NAME +
                            "\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts;\n"
                            "UseIn=vextreltest\n");
    std::vector<std::string> args = {VEXTREL_PORTAL_BACKEND, BACKEND_NAME,
                                     (tmp_ / "backend-calls.log").string()};
    if (!mode.empty()) args.push_back(mode);
    backend_ = std::make_unique<Program>(args, stack_->env(), tmp_ / "backend.log");
    ASSERT_TRUE(wait_until(10s, [&] { return stack_->has_name(BACKEND_NAME); }));
    ASSERT_NO_FATAL_FAILURE(start_portal_process());
  }

  // xdg-desktop-portal alone, for the backend that runs; returns once it offers shortcuts.
  void start_portal_process() {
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

  // Sends Activated (and Deactivated) for `session` and shortcut `id` through the portal.
  bool emit(const std::string& session, const std::string& id) {
    return stack_
        ->run({"busctl", "--address=" + stack_->bus(), "call", BACKEND_NAME,
               "/org/freedesktop/portal/desktop", "com.vextrel.test.PortalBackend", "Emit", "os",
               session, id})
        .exit_code == 0;
  }

  // Answers the BindShortcuts calls a --hold backend holds; how many it bound ("u N").
  std::string release() {
    return stack_
        ->run({"busctl", "--address=" + stack_->bus(), "call", BACKEND_NAME,
               "/org/freedesktop/portal/desktop", "com.vextrel.test.PortalBackend", "Release"})
        .out;
  }

  std::string backend_calls() { return testing::read_file_or_empty(tmp_ / "backend-calls.log"); }

  // The lines of the backend's log that begin with `word` and a space, without them.
  std::vector<std::string> calls(const std::string& word) {
    std::istringstream in(backend_calls());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.rfind(word + " ", 0) == 0) out.push_back(line.substr(word.size() + 1));
    return out;
  }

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
  ASSERT_NO_FATAL_FAILURE(start_portal());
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

TEST_F(WaylandHotkey, TheLengthHotkeysAreShortcutsBesideTheHotkeyAndEachClips) {
  testing::write_file(home_ / ".config" / "Vextrel" / "desktop.json",
                      R"({"hotkey_60": "F6", "hotkey_120": "Ctrl+F7"})");
  ASSERT_NO_FATAL_FAILURE(start_portal());
  launch(true);
  ASSERT_TRUE(wait_until(20s, [&] { return calls("BindShortcuts").size() == 3; }))
      << backend_calls();
  const std::string session = calls("CreateSession").at(0);
  EXPECT_EQ(calls("BindShortcuts"),
            (std::vector<std::string>{
                session + " clip description=Clip that preferred_trigger=CTRL+SHIFT+c",
                session + " clip_60 description=Clip the last 60 seconds preferred_trigger=F6",
                session +
                    " clip_120 description=Clip the last 120 seconds preferred_trigger=CTRL+F7"}));
  int clips = 0;
  for (const char* id : {"clip_60", "clip_120", "clip"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(press(id));
    ASSERT_TRUE(wait_until(10s, [&] { return notified_count(NO_APP) == clips + 1; }))
        << "the portal's Activated did not run Clip that";
    ++clips;
  }
}

TEST_F(WaylandHotkey, ANewHotkeyIsANewSessionAndTheOldOneIsClosed) {
  ASSERT_NO_FATAL_FAILURE(start_portal());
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

TEST_F(WaylandHotkey, SeveralKeysAreShortcutsOfOneSessionEachWithItsId) {
  ASSERT_NO_FATAL_FAILURE(start_portal());
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", stack_->bus());
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-vextrel-test");
  testing::ScopedEnv display("DISPLAY", stack_->display());
  std::mutex mutex;
  std::vector<std::string> pressed;
  HotkeyListener listener;
  listener.start({{"clip", "<ctrl>+<shift>+c", "Clip that"},
                  {"clip_60", "<f6>", "Clip the last 60 seconds"},
                  {"clip_120", "<ctrl>+<f7>", "Clip the last 120 seconds"}},
                 [&](const std::string& id) {
                   std::lock_guard lock(mutex);
                   pressed.push_back(id);
                 });
  EXPECT_EQ(listener.limitation(), "");
  const std::vector<std::string> sessions = calls("CreateSession");
  ASSERT_EQ(sessions.size(), 1u) << backend_calls();
  EXPECT_EQ(calls("BindShortcuts"),
            (std::vector<std::string>{
                sessions[0] + " clip description=Clip that preferred_trigger=CTRL+SHIFT+c",
                sessions[0] + " clip_60 description=Clip the last 60 seconds preferred_trigger=F6",
                sessions[0] +
                    " clip_120 description=Clip the last 120 seconds preferred_trigger=CTRL+F7"}));
  const auto presses = [&] {
    std::lock_guard lock(mutex);
    return pressed;
  };
  for (const char* id : {"clip_120", "clip", "clip_60"}) ASSERT_TRUE(press(id));
  ASSERT_TRUE(wait_until(10s, [&] { return presses().size() == 3; }));
  EXPECT_EQ(presses(), (std::vector<std::string>{"clip_120", "clip", "clip_60"}));
  // An id of the same session that is not one of ours calls nothing.
  ASSERT_TRUE(emit(sessions[0], "clip_90"));
  ASSERT_TRUE(press("clip_60"));
  ASSERT_TRUE(wait_until(10s, [&] { return presses().size() == 4; }));
  EXPECT_EQ(presses().back(), "clip_60");

  // Without a portal, the X11 grab stands in for every key.
  listener.stop();
  portal_.reset();
  ASSERT_TRUE(wait_until(10s, [&] { return !stack_->has_name("org.freedesktop.portal.Desktop"); }));
  listener.start({{"clip", "<ctrl>+<shift>+c", "Clip that"},
                  {"clip_60", "<f6>", "Clip the last 60 seconds"}},
                 [&](const std::string& id) {
                   std::lock_guard lock(mutex);
                   pressed.push_back(id);
                 });
  EXPECT_NE(listener.limitation().find("X11 windows only"), std::string::npos)
      << listener.limitation();
  ASSERT_EQ(stack_->run({"xdotool", "key", "F6"}).exit_code, 0);
  ASSERT_EQ(stack_->run({"xdotool", "key", "ctrl+shift+c"}).exit_code, 0);
  ASSERT_TRUE(wait_until(10s, [&] { return presses().size() == 6; }));
  EXPECT_EQ(presses()[4], "clip_60");
  EXPECT_EQ(presses()[5], "clip");
}

TEST_F(WaylandHotkey, ADesktopThatBindsOnlySomeKeysRefusesThemAllAndTheX11GrabStandsIn) {
  ASSERT_NO_FATAL_FAILURE(start_portal("--bind-first"));
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", stack_->bus());
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-vextrel-test");
  testing::ScopedEnv display("DISPLAY", stack_->display());
  std::atomic<int> sixty{0};
  HotkeyListener listener;
  listener.start({{"clip", "<ctrl>+<shift>+c", "Clip that"},
                  {"clip_60", "<f6>", "Clip the last 60 seconds"}},
                 [&](const std::string& id) {
                   if (id == "clip_60") ++sixty;
                 });
  EXPECT_EQ(listener.limitation(),
            "The hotkey reaches X11 windows only (the desktop's global shortcuts portal refused "
            "the hotkey '<f6>').");
  // The portal's session was closed, and the X11 grab hears every key.
  const std::vector<std::string> sessions = calls("CreateSession");
  ASSERT_EQ(sessions.size(), 1u) << backend_calls();
  EXPECT_TRUE(wait_until(10s, [&] {
    const auto closed = calls("Close");
    return std::find(closed.begin(), closed.end(), sessions[0]) != closed.end();
  })) << backend_calls();
  ASSERT_EQ(stack_->run({"xdotool", "key", "F6"}).exit_code, 0);
  EXPECT_TRUE(wait_until(10s, [&] { return sixty == 1; }));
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
      ASSERT_NO_FATAL_FAILURE(start_portal(c.refuse ? "--refuse" : ""));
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

TEST_F(WaylandHotkey, OnlyActivatedForOurSessionAndOurShortcutCallsBack) {
  ASSERT_NO_FATAL_FAILURE(start_portal());
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", stack_->bus());
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-vextrel-test");
  testing::ScopedEnv display("DISPLAY", stack_->display());
  std::atomic<int> ours{0}, theirs{0};
  HotkeyListener listener;
  listener.start("<ctrl>+<shift>+c", [&] { ++ours; });
  // Another client of the portal with a "clip" shortcut of its own.
  HotkeyListener other;
  other.start("<alt>+<f9>", [&] { ++theirs; });
  const std::vector<std::string> sessions = calls("CreateSession");
  ASSERT_EQ(sessions.size(), 2u) << backend_calls();
  const std::string our_session = sessions[0], their_session = sessions[1];

  struct Case {
    const char* name;
    std::string session, id;
    int ours, theirs;  // the calls back it makes
  } cases[] = {
      {"another client's session", their_session, "clip", 0, 1},
      {"our session, another shortcut", our_session, "other", 0, 0},
      {"our session and shortcut", our_session, "clip", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int ours_before = ours, theirs_before = theirs;
    ASSERT_TRUE(emit(c.session, c.id));
    // Then one that calls us back: the portal's signals reach our connection in order, so
    // once it has, the one before has been dealt with.
    ASSERT_TRUE(emit(our_session, "clip"));
    ASSERT_TRUE(wait_until(10s, [&] { return ours >= ours_before + 1 + c.ours; }));
    ASSERT_TRUE(wait_until(10s, [&] { return theirs == theirs_before + c.theirs; }));
    // A wrongly matched activation would be one call too many; give it the time to show.
    EXPECT_FALSE(wait_until(500ms, [&] { return ours > ours_before + 1 + c.ours; }))
        << ours - ours_before << " calls";
    EXPECT_EQ(theirs, theirs_before + c.theirs);
  }
}

TEST_F(WaylandHotkey, WhenThePortalGoesAwayTheX11GrabStandsInUntilItComesBack) {
  ASSERT_NO_FATAL_FAILURE(start_portal());
  launch(true);
  ASSERT_TRUE(wait_until(20s, [&] { return calls("BindShortcuts").size() == 1; }))
      << backend_calls();
  ASSERT_TRUE(press("clip"));
  ASSERT_TRUE(wait_until(10s, [&] { return notified_count(NO_APP) == 1; }));

  // The portal process ends: the X11 grab takes over, and the tray says so once.
  portal_.reset();
  const std::string notice =
      "The hotkey reaches X11 windows only (the desktop's global shortcuts portal went away). "
      "To clip from any window, bind the command Vextrel --clip to a key in your desktop's "
      "keyboard settings.";
  ASSERT_TRUE(wait_until(20s, [&] { return notified_count(notice) == 1; }))
      << ::testing::PrintToString(stack_->notifications());
  ASSERT_EQ(stack_->run({"xdotool", "key", "ctrl+shift+c"}).exit_code, 0);
  ASSERT_TRUE(wait_until(10s, [&] { return notified_count(NO_APP) == 2; }))
      << "the X11 grab did not stand in";

  // The portal comes back: a new session binds the key again, and presses reach it.
  ASSERT_NO_FATAL_FAILURE(start_portal_process());
  ASSERT_TRUE(wait_until(20s, [&] {
    return calls("CreateSession").size() == 2 && calls("BindShortcuts").size() == 2;
  })) << backend_calls();
  EXPECT_NE(calls("CreateSession")[1], calls("CreateSession")[0]);
  EXPECT_NE(calls("BindShortcuts")[1].find(" clip description=Clip that preferred_trigger=CTRL+SHIFT+c"),
            std::string::npos);
  ASSERT_TRUE(press("clip"));
  ASSERT_TRUE(wait_until(10s, [&] { return notified_count(NO_APP) == 3; }))
      << "the portal's Activated did not run Clip that after its return";

  // The X11 grab is let go: another X11 client can take the same key now.
  {
    testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
    testing::ScopedEnv x11_session("XDG_SESSION_TYPE", "x11");
    testing::ScopedEnv display("DISPLAY", stack_->display());
    HotkeyListener grab;
    EXPECT_TRUE(wait_until(10s, [&] {
      try {
        grab.start("<ctrl>+<shift>+c", [] {});
        return true;
      } catch (const HotkeyListenerError&) {
        return false;
      }
    })) << "the application still holds the X11 grab";
  }
  EXPECT_EQ(notified_count(notice), 1);
}

// Standard output captured for the life of the object: the console, where every toast of an
// application without a tray goes.
class CapturedOutput {
 public:
  CapturedOutput() : old_(std::cout.rdbuf(text_.rdbuf())) {}
  ~CapturedOutput() {
    console("");
    std::cout.rdbuf(old_);
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  std::string text() {
    console("");  // waits until no line is being written
    return text_.str();
  }

 private:
  std::stringstream text_;
  std::streambuf* old_;
};

TEST_F(WaylandHotkey, AHotkeyChangeThatTheDesktopHasNotConfirmedHoldsNothingUp) {
  ASSERT_NO_FATAL_FAILURE(start_portal("--hold"));
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", stack_->bus());
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-vextrel-test");
  testing::ScopedEnv display("DISPLAY", stack_->display());
  Vextrel::Options o;
  o.api = service_->api();
  o.store = std::make_shared<TokenStore>((tmp_ / "device.json").string());
  o.root = (tmp_ / "library").string();
  o.log = [](const std::string&) {};
  o.source = "desktop";
  AppOptions options;
  options.settings_path = tmp_ / "desktop.json";
  options.engine.client = std::make_shared<Vextrel>(o);
  options.engine.ffmpeg = std::optional<std::string>{};
  options.engine.obs_dir = tmp_ / "obs-studio";
  options.engine.port_check = [](int) { return false; };
  CapturedOutput out;
  App app(std::move(options));
  const auto bound = [&](const std::string& trigger) {
    const auto binds = calls("BindShortcuts");
    return std::any_of(binds.begin(), binds.end(), [&](const std::string& line) {
      return line.find(" preferred_trigger=" + trigger) != std::string::npos;
    });
  };
  // Every wait on the application is bounded; a change that waits for the desktop is let go
  // by answering the desktop's request, so that a failing test ends.
  const auto prompt = [&](std::future<void>& done, const char* what) {
    if (done.wait_for(20s) == std::future_status::ready) return true;
    release();
    ADD_FAILURE() << what << " waited for the desktop's answer";
    return false;
  };

  std::future<void> first = std::async(std::launch::async, [&] { app.apply_hotkey("ctrl+alt+k"); });
  ASSERT_TRUE(prompt(first, "the hotkey change"));
  ASSERT_TRUE(wait_until(20s, [&] { return bound("CTRL+ALT+k"); })) << backend_calls();

  // While the desktop holds the answer: the menu, the settings and the hotkey's state.
  std::future<void> menu = std::async(std::launch::async, [&] {
    const TrayState state = app.tray_state();
    EXPECT_EQ(state.hotkey, "Ctrl+Alt+K");
    app.set_seconds(60)();
    EXPECT_EQ(app.s["seconds"], Json(60));
    EXPECT_FALSE(app.hk->running());
    EXPECT_EQ(app.hk->limitation(), "");
  });
  ASSERT_TRUE(prompt(menu, "the menu or the settings"));
  EXPECT_NE(testing::read_file_or_empty(tmp_ / "desktop.json").find("\"seconds\": 60"),
            std::string::npos);

  // A second change takes over at once: its key is asked for while the first is unanswered,
  // and the first's session is closed.
  std::future<void> second = std::async(std::launch::async, [&] { app.apply_hotkey("alt+f9"); });
  ASSERT_TRUE(prompt(second, "the second change"));
  ASSERT_TRUE(wait_until(20s, [&] { return bound("ALT+F9"); })) << backend_calls();
  const std::vector<std::string> sessions = calls("CreateSession");
  ASSERT_EQ(sessions.size(), 2u) << backend_calls();
  ASSERT_TRUE(wait_until(10s, [&] {
    const auto closed = calls("Close");
    return std::find(closed.begin(), closed.end(), sessions[0]) != closed.end();
  })) << backend_calls();

  // The desktop answers: only the second key is bound, and then said.
  EXPECT_EQ(release(), "u 1\n");
  ASSERT_TRUE(wait_until(20s, [&] {
    return out.text().find("Vextrel: Hotkey is now Alt+F9\n") != std::string::npos;
  })) << out.text();
  EXPECT_TRUE(app.hk->running());
  EXPECT_EQ(app.hk->limitation(), "");
  EXPECT_EQ(out.text().find("Hotkey is now Ctrl+Alt+K"), std::string::npos) << out.text();
  EXPECT_EQ(out.text().find("Hotkey unavailable"), std::string::npos) << out.text();
  ASSERT_TRUE(press("clip"));
  EXPECT_TRUE(wait_until(10s, [&] {
    return out.text().find(std::string("Vextrel: ") + NO_APP) != std::string::npos;
  })) << out.text();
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
