// The tray application as a person uses it, on a real desktop stack: Xvfb, a D-Bus session,
// dunst, and a tray host. The menu is read and clicked over com.canonical.dbusmenu, the way
// the tray host does it; notifications are read back from the bus; the hotkey dialog is
// typed into with xdotool; sign-in goes through the local clip service.
//
// The test process first moves into a network namespace with only loopback up, so that the
// application's single-instance port and the clip service are its own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/desktop_stack.h"
#include "support/media.h"
#include "support/local_service.h"
#include "support/raw_http_server.h"
#include "support/temp_dir.h"
#include "support/tray_item.h"
#include "support/wait.h"
#include "vextrel_client/hotkey_listener.h"
#include "vextrel_platform/process.h"
#include "vextrel_desktop/app.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DesktopStack;
using testing::LocalClipService;
using testing::MenuItem;
using testing::Program;
using testing::TempDir;
using testing::TrayHost;
using testing::TrayItem;
using testing::wait_until;

class TrayDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { network_error_ = testing::enter_loopback_only_network(); }

  void SetUp() override {
    ASSERT_EQ(network_error_, "") << "the tray test needs its own network namespace";
    for (const char* tool : {"Xvfb", "dbus-daemon", "dbus-monitor", "dunst", "busctl",
                             "gtk-sni-tray-standalone", "trayer", "xdotool", "xdg-open"})
      ASSERT_TRUE(which(tool)) << tool << " is not installed; run scripts/setup";
    service_ = std::make_unique<LocalClipService>(tmp_ / "service");
    home_ = tmp_ / "home";
    fs::create_directories(home_);
    // The browser: xdg-open hands it what it opens when no desktop is named.
    browser_ = tmp_ / "browser";
    testing::write_browser_stand_in(browser_, tmp_ / "opened");
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const char* log : {"app.log", "stack/tray.log", "stack/dunst.log", "stack/dmenu.log",
                              "stack/notifications.log"}) {
        std::cerr << "---- " << log << " ----\n" << testing::log_tail(tmp_ / log, 4000) << "\n";
      }
    }
    app_.reset();
    stack_.reset();
  }

  static std::string program(const std::string& relative) {
    return (testing::binary_dir() / relative).string();
  }
  static std::string read(const fs::path& path) { return testing::read_file_or_empty(path); }

  void start_stack(TrayHost host) { stack_ = std::make_unique<DesktopStack>(tmp_ / "stack", host); }

  std::vector<std::string> app_env() const {
    return stack_->app_env(home_, service_->api(), browser_);
  }

  std::unique_ptr<Program> launch(std::vector<std::string> args = {}) {
    args.insert(args.begin(), program("desktop/Vextrel"));
    return std::make_unique<Program>(args, app_env(), tmp_ / "app.log");
  }

  bool console_has(const std::string& line) {
    return read(tmp_ / "app.log").find(line + "\n") != std::string::npos;
  }

  bool notified(const std::string& body) {
    auto all = stack_->notifications();
    return std::find(all.begin(), all.end(), body) != all.end();
  }
  int notified_count(const std::string& body) {
    auto all = stack_->notifications();
    return static_cast<int>(std::count(all.begin(), all.end(), body));
  }

  // Clicks a menu item as the tray host does; Quit may end the program before it answers.
  void click(const MenuItem& menu, const std::string& prefix, bool answers = true) {
    ASSERT_TRUE(menu.find(prefix)) << "no menu item " << prefix;
    const bool answered = tray_->click(menu, prefix);
    if (answers) {
      ASSERT_TRUE(answered) << "clicking " << prefix;
    }
  }

  // In the form titled `title`: `tabs` presses of Tab from its first field, then `text` typed
  // over that field's text (nothing typed: the field emptied), then Return.
  void answer_form(const std::string& title, int tabs, const std::string& text) {
    std::string window;
    ASSERT_TRUE(wait_until(
        20s,
        [&] {
          ProcessResult r = stack_->run({"xdotool", "search", "--onlyvisible", "--name", title});
          window = r.out.substr(0, r.out.find('\n'));
          return r.exit_code == 0 && !window.empty();
        }))
        << "no dialog " << title;
    ASSERT_EQ(stack_->run({"xdotool", "windowfocus", "--sync", window}).exit_code, 0);
    for (int i = 0; i < tabs; ++i)
      ASSERT_EQ(stack_->run({"xdotool", "key", "--clearmodifiers", "Tab"}).exit_code, 0);
    ASSERT_EQ(stack_->run({"xdotool", "key", "--clearmodifiers", "ctrl+a"}).exit_code, 0);
    if (text.empty())
      ASSERT_EQ(stack_->run({"xdotool", "key", "BackSpace"}).exit_code, 0);
    else
      ASSERT_EQ(stack_->run({"xdotool", "type", "--delay", "20", text}).exit_code, 0);
    ASSERT_EQ(stack_->run({"xdotool", "key", "Return"}).exit_code, 0);
  }

  void write_device_record() {
    testing::write_file(home_ / ".config" / "Vextrel" / "device.json",
                        R"({"device_token": "tok", "device_id": "d1", "login": "streamer"})");
  }

  TempDir tmp_;
  fs::path home_, browser_;
  std::unique_ptr<LocalClipService> service_;
  std::unique_ptr<DesktopStack> stack_;
  std::unique_ptr<Program> app_;
  std::unique_ptr<TrayItem> tray_;
  inline static std::string network_error_;
};

TEST_F(TrayDesktop, IconMenuSignInSettingsAndQuit) {
  start_stack(TrayHost::sni);  // the tray host runs before the application starts
  app_ = launch();
  tray_ = std::make_unique<TrayItem>(*stack_);
  ASSERT_TRUE(tray_->found()) << "the application did not register its tray item";

  // The icon the tray shows is tray_icon_rgba's image (ARGB32, network byte order).
  auto pixmaps = tray_->property("IconPixmap");
  ASSERT_TRUE(pixmaps && !pixmaps->empty());
  const std::vector<unsigned char> expected = tray_icon_rgba();
  const Json& pixmap = (*pixmaps)[0];
  ASSERT_EQ(pixmap[0], 64);
  ASSERT_EQ(pixmap[1], 64);
  ASSERT_EQ(pixmap[2].size(), 64u * 64 * 4);
  for (size_t at = 0; at < 64u * 64 * 4; at += 4) {
    const int got[4] = {pixmap[2][at + 1].get<int>(), pixmap[2][at + 2].get<int>(),
                        pixmap[2][at + 3].get<int>(), pixmap[2][at].get<int>()};
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(got[i], expected[at + i]) << "pixel " << at / 4 % 64 << "," << at / 4 / 64;
  }

  // Not linked: sign-in starts by itself, opens the browser once and shows the code.
  MenuItem m = tray_->menu_when([](const MenuItem& m) {
    const MenuItem* code = m.find("Your code: ");
    return code && code->visible;
  });
  ASSERT_TRUE(m.find("Your code: ")) << ::testing::PrintToString(m.labels());
  const std::string code = m.at("Your code: ").label.substr(11);
  EXPECT_TRUE(m.label_is("Open sign-in page", "Open sign-in page"));
  EXPECT_TRUE(m.at("Open sign-in page").enabled);
  ASSERT_TRUE(
      wait_until(10s, [&] { return read(tmp_ / "opened").find(code) != std::string::npos; }))
      << "the browser did not get the sign-in page: " << read(tmp_ / "opened");

  ASSERT_EQ(service_->approve(code), "");
  m = tray_->menu_when([](const MenuItem& m) { return m.find("Signed in") != nullptr; });
  ASSERT_TRUE(m.find("Signed in")) << ::testing::PrintToString(m.labels());
  EXPECT_FALSE(m.at("Signed in").enabled);
  EXPECT_FALSE(m.children.at(3).visible) << "the code item is hidden once linked";

  // The whole menu, with its flags.
  m = tray_->menu_when(
      [](const MenuItem& m) { return m.label_is("waiting", "waiting for OBS or Meld Studio"); });
  EXPECT_EQ(m.labels(),
            (std::vector<std::string>{"Clip that  (Ctrl+Shift+C)", "waiting for OBS or Meld Studio",
                                      "Signed in", m.children.at(3).label, "Open clips folder",
                                      "---", "Settings", "Vextrel Desktop 1.0.2", "Quit"}));
  EXPECT_FALSE(m.at("waiting").enabled);
  EXPECT_EQ(tray_->property("ToolTip").value_or(Json())[2],
            "Vextrel: waiting for OBS or Meld Studio");
  const MenuItem* settings = m.find("Settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->labels(),
            (std::vector<std::string>{"Hotkey: Ctrl+Shift+C…", "Clip length", "Start with computer",
                                      "Meld clip folder…", "OBS facecam source…", "Sign out"}));
  EXPECT_TRUE(m.at("Sign out").enabled);
  EXPECT_EQ(m.at("Start with computer").toggle_type, "checkmark");
  EXPECT_EQ(m.at("Start with computer").toggle_state, 0);
  const MenuItem* lengths = m.find("Clip length");
  ASSERT_TRUE(lengths);
  EXPECT_EQ(lengths->labels(), (std::vector<std::string>{"30 s", "60 s", "90 s", "120 s"}));
  for (const auto& c : lengths->children) {
    EXPECT_EQ(c.toggle_type, "radio");
    EXPECT_EQ(c.toggle_state, c.label == "60 s" ? 1 : 0) << c.label;
  }

  // Clip length: one radio item checked, the setting saved.
  click(m, "90 s");
  m = tray_->menu_when([](const MenuItem& m) { return m.at("90 s").toggle_state == 1; });
  for (const auto& c : m.at("Clip length").children)
    EXPECT_EQ(c.toggle_state, c.label == "90 s" ? 1 : 0) << c.label;
  EXPECT_NE(read(home_ / ".config" / "Vextrel" / "desktop.json").find("\"seconds\": 90"),
            std::string::npos);

  // Start with computer: the desktop entry is written and the item checked.
  click(m, "Start with computer");
  m = tray_->menu_when(
      [](const MenuItem& m) { return m.at("Start with computer").toggle_state == 1; });
  EXPECT_EQ(m.at("Start with computer").toggle_state, 1);
  EXPECT_TRUE(fs::exists(home_ / ".config" / "autostart" / "vextrel.desktop"));

  // A new hotkey through the dialog: both labels change and the new keys fire.
  click(m, "Hotkey: ");
  ASSERT_NO_FATAL_FAILURE(answer_form("Vextrel hotkey", 0, "ctrl+shift+k"));
  ASSERT_TRUE(wait_until(10s, [&] { return notified("Hotkey is now Ctrl+Shift+K"); }));
  m = tray_->menu_when(
      [](const MenuItem& m) { return m.at("Clip that").label == "Clip that  (Ctrl+Shift+K)"; });
  EXPECT_EQ(m.at("Clip that").label, "Clip that  (Ctrl+Shift+K)");
  EXPECT_EQ(m.at("Hotkey: ").label, "Hotkey: Ctrl+Shift+K…");
  const std::string no_app = "Start OBS or Meld Studio first";
  ASSERT_EQ(stack_->run({"xdotool", "key", "ctrl+shift+k"}).exit_code, 0);
  ASSERT_TRUE(wait_until(10s, [&] { return notified_count(no_app) == 1; }))
      << "the hotkey did not run Clip that";

  // A refused hotkey leaves the old one bound.
  click(m, "Hotkey: ");
  ASSERT_NO_FATAL_FAILURE(answer_form("Vextrel hotkey", 0, "k"));
  ASSERT_TRUE(wait_until(10s, [&] {
    return notified("Hotkey not changed: add Ctrl, Alt or Shift (only F-keys work alone)");
  }));
  ASSERT_EQ(stack_->run({"xdotool", "key", "ctrl+shift+k"}).exit_code, 0);
  ASSERT_TRUE(wait_until(10s, [&] { return notified_count(no_app) == 2; }));

  // The facecam source, named in its dialog: saved without the spaces around it.
  click(m, "OBS facecam source…");
  ASSERT_NO_FATAL_FAILURE(answer_form("Vextrel facecam", 0, " Phone cam "));
  ASSERT_TRUE(wait_until(10s, [&] { return notified("Facecam source set: Phone cam"); }));
  EXPECT_NE(read(home_ / ".config" / "Vextrel" / "desktop.json")
                .find("\"facecam_source\": \"Phone cam\""),
            std::string::npos);

  // A second copy ends at the lock.
  {
    ProcessOptions o;
    o.timeout = 20;
    o.env_overrides = app_env();
    ProcessResult second = run_process({program("desktop/Vextrel")}, o);
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, "Vextrel is already running\n");
    EXPECT_TRUE(app_->running());
  }

  // Sign out: back to "Sign in…".
  click(m, "Sign out");
  ASSERT_TRUE(wait_until(10s, [&] { return notified("Signed out"); }));
  m = tray_->menu_when([](const MenuItem& m) { return m.find("Sign in…") != nullptr; });
  ASSERT_TRUE(m.find("Sign in…")) << ::testing::PrintToString(m.labels());
  EXPECT_TRUE(m.at("Sign in…").enabled);
  EXPECT_FALSE(m.at("Sign out").enabled);

  // Every notification went to the notification service and was echoed on the console.
  for (const auto& body : stack_->notifications())
    EXPECT_TRUE(console_has("Vextrel: " + body)) << body;

  // Quit ends the process at once with status 0.
  click(m, "Quit", false);
  EXPECT_EQ(app_->wait_for(2s), 0);
}

TEST_F(TrayDesktop, XEmbedTrayStillGetsNotificationsOverTheBus) {
  // Qt's own balloon sends nothing over D-Bus with an XEmbed tray host; the application
  // talks to the notification service itself.
  write_device_record();
  start_stack(TrayHost::xembed);
  app_ = launch();
  ASSERT_TRUE(wait_until(20s, [&] {
    return notified("Vextrel is running in the tray. Hotkey: Ctrl+Shift+C");
  })) << ::testing::PrintToString(stack_->notifications());
  EXPECT_FALSE(
      console_has("Vextrel: No system tray here, so Vextrel shows no icon. It keeps "
                  "running: press Ctrl+Shift+C to clip."));
}

TEST_F(TrayDesktop, WithoutATrayTheHotkeyAndSignInStillWork) {
  start_stack(TrayHost::none);
  app_ = launch({"--background"});
  const std::string notice =
      "No system tray here, so Vextrel shows no icon. It keeps running: press Ctrl+Shift+C to "
      "clip.";
  ASSERT_TRUE(wait_until(20s, [&] { return notified(notice); }))
      << ::testing::PrintToString(stack_->notifications());
  EXPECT_TRUE(console_has("Vextrel: " + notice));
  EXPECT_EQ(notified_count(notice), 1);
  // Sign-in starts all the same and opens the browser.
  ASSERT_TRUE(wait_until(20s, [&] {
    return read(tmp_ / "opened").find("/device") != std::string::npos;
  })) << read(tmp_ / "opened");
  ASSERT_EQ(stack_->run({"xdotool", "key", "ctrl+shift+c"}).exit_code, 0);
  EXPECT_TRUE(wait_until(10s, [&] { return notified("Start OBS or Meld Studio first"); }));
  EXPECT_TRUE(app_->running());
}

TEST_F(TrayDesktop, TheHotkeyDialogSetsOneHotkeyPerClipLength) {
  write_device_record();
  start_stack(TrayHost::sni);
  app_ = launch({"--background"});
  tray_ = std::make_unique<TrayItem>(*stack_);
  ASSERT_TRUE(tray_->found()) << "the application did not register its tray item";
  MenuItem m = tray_->menu_when([](const MenuItem& m) { return m.find("Hotkey: ") != nullptr; });
  const fs::path settings = home_ / ".config" / "Vextrel" / "desktop.json";
  const std::string no_app = "Start OBS or Meld Studio first";

  // The dialog's fields: the hotkey, then 30, 60, 90 and 120 s. F6 for 60 s clips.
  click(m, "Hotkey: ");
  ASSERT_NO_FATAL_FAILURE(answer_form("Vextrel hotkey", 2, "F6"));
  ASSERT_TRUE(
      wait_until(10s, [&] { return notified("Hotkey is now Ctrl+Shift+C; F6 clips 60 s"); }))
      << ::testing::PrintToString(stack_->notifications());
  EXPECT_NE(read(settings).find("\"hotkey_60\": \"F6\""), std::string::npos) << read(settings);
  ASSERT_EQ(stack_->run({"xdotool", "key", "F6"}).exit_code, 0);
  ASSERT_TRUE(wait_until(10s, [&] { return notified_count(no_app) == 1; }))
      << "F6 did not run Clip that";
  ASSERT_EQ(stack_->run({"xdotool", "key", "ctrl+shift+c"}).exit_code, 0);
  ASSERT_TRUE(wait_until(10s, [&] { return notified_count(no_app) == 2; }));
  m = tray_->menu_when([](const MenuItem& m) { return m.find("Hotkey: ") != nullptr; });
  EXPECT_EQ(m.at("Hotkey: ").label, "Hotkey: Ctrl+Shift+C…");

  // The keys of another of them are refused, in the grammar's words.
  click(m, "Hotkey: ");
  ASSERT_NO_FATAL_FAILURE(answer_form("Vextrel hotkey", 3, "ctrl+shift+c"));
  ASSERT_TRUE(wait_until(10s, [&] {
    return notified("Hotkey not changed: Ctrl+Shift+C is already used for Clip that");
  })) << ::testing::PrintToString(stack_->notifications());
  EXPECT_EQ(read(settings).find("hotkey_90"), std::string::npos) << read(settings);

  // An emptied field: no hotkey for that length, and F6 is free for other programs again.
  click(m, "Hotkey: ");
  ASSERT_NO_FATAL_FAILURE(answer_form("Vextrel hotkey", 2, ""));
  ASSERT_TRUE(wait_until(10s, [&] { return notified("Hotkey is now Ctrl+Shift+C"); }))
      << ::testing::PrintToString(stack_->notifications());
  EXPECT_EQ(read(settings).find("hotkey_60"), std::string::npos) << read(settings);
  testing::ScopedEnv display("DISPLAY", stack_->display());
  testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  HotkeyListener other;
  EXPECT_TRUE(wait_until(10s, [&] {
    try {
      other.start("<f6>", [] {});
      return true;
    } catch (const HotkeyListenerError&) {
      return false;
    }
  })) << "the application still holds F6";
}

TEST_F(TrayDesktop, TheSignInNoticeOffersSignIn) {
  // Something listens where OBS would, so the hotkey gets as far as the sign-in check.
  testing::RawHttpServer obs([](const testing::RawRequest&) { return testing::RawReply{}; });
  testing::write_file(home_ / ".config" / "Vextrel" / "desktop.json",
                      "{\"obs_port\": " + std::to_string(obs.port()) + "}");
  start_stack(TrayHost::sni);
  app_ = launch({"--background"});
  ASSERT_TRUE(wait_until(20s, [&] { return read(tmp_ / "opened").find("/device") != std::string::npos; }))
      << "sign-in did not start";
  ASSERT_EQ(stack_->run({"xdotool", "key", "ctrl+shift+c"}).exit_code, 0);
  ASSERT_TRUE(wait_until(20s, [&] { return notified("Sign in to Vextrel first (tray menu → Sign in)"); }))
      << ::testing::PrintToString(stack_->notifications());
  const size_t opened = read(tmp_ / "opened").size();
  ASSERT_TRUE(stack_->choose_notification_action("sign-in"));
  // A sign-in runs already: its page opens again.
  EXPECT_TRUE(wait_until(20s, [&] { return read(tmp_ / "opened").size() > opened; }))
      << read(tmp_ / "opened");
}

// At log-in the panel often comes up after Vextrel: the icon must still come to it. Qt picks
// the StatusNotifierItem way or the XEmbed way once, when its first icon is made.
class TrayLateHost : public TrayDesktop, public ::testing::WithParamInterface<TrayHost> {};

TEST_P(TrayLateHost, ATrayThatStartsAfterVextrelStillGetsTheIcon) {
  write_device_record();
  start_stack(TrayHost::none);
  app_ = launch({"--background"});
  ASSERT_TRUE(wait_until(20s, [&] { return console_has("Vextrel: No system tray here, so Vextrel "
                                                       "shows no icon. It keeps running: press "
                                                       "Ctrl+Shift+C to clip."); }));
  std::this_thread::sleep_for(2s);  // the panel comes up a little later
  stack_->start_tray(GetParam());
  if (GetParam() == TrayHost::sni) {
    tray_ = std::make_unique<TrayItem>(*stack_);
    ASSERT_TRUE(tray_->found()) << "the icon never came to the tray";
    MenuItem m = tray_->menu_when([](const MenuItem& m) { return m.find("Clip that") != nullptr; });
    EXPECT_TRUE(m.find("Clip that")) << ::testing::PrintToString(m.labels());
  } else {
    // The XEmbed icon is a window of the application that the tray takes in.
    EXPECT_TRUE(wait_until(20s, [&] {
      ProcessResult r = stack_->run({"xdotool", "search", "--onlyvisible", "--class", "Vextrel"});
      return r.exit_code == 0 && !r.out.empty();
    })) << "the icon never came to the tray";
  }
  EXPECT_TRUE(app_->running());
}

INSTANTIATE_TEST_SUITE_P(Hosts, TrayLateHost, ::testing::Values(TrayHost::sni, TrayHost::xembed),
                         [](const auto& info) {
                           return std::string(info.param == TrayHost::sni ? "StatusNotifier"
                                                                          : "XEmbed");
                         });

}  // namespace
}  // namespace vextrel::desktop
