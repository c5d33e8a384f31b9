// The desktop tray application: the icon with its menu, notifications, the global hotkey,
// sign-in, the two settings dialogs, the single-instance lock, and the supervisor loop that
// keeps a recording program connected.
//
// The application itself needs no toolkit: what the tray shows comes from tray_menu.h, and a
// front-end draws it and runs the event loop (Qt on Linux and macOS in tray_qt/, the shell's
// notification area on Windows in tray_win32/). The front-end defines the members marked
// below and the two dialogs.
//
// Threads: the tray's event loop owns the main thread. Every other thread (the supervisor
// loop, captures, sign-in, the dialog actions, the hotkey listener) reaches the tray only
// through the operations below, which hand their work to the main thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vextrel_client/hotkey_listener.h"
#include "vextrel_desktop/engine.h"
#include "vextrel_desktop/linking.h"
#include "vextrel_desktop/settings.h"
#include "vextrel_desktop/tray_menu.h"
#include "vextrel_platform/app_channel.h"
#include "vextrel_platform/single_instance.h"

namespace vextrel::desktop {

// The desktop application's version, shown in the menu.
inline constexpr const char* VERSION = "1.0.2";
// The single-instance lock: a socket bound (never listening) to this port of 127.0.0.1.
inline constexpr int LOCK_PORT = 47613;
// The supervisor's pace and the pending queue's retry interval, in seconds.
inline constexpr double TICK_SECONDS = 5;
inline constexpr double RETRY_SECONDS = 300;
// Said when the facecam source is set back to none.
inline constexpr const char* FACECAM_FOUND_BY_KIND =
    "Facecam: Vextrel uses the webcam it finds in the OBS scene";

// --- the supervisor loop ---

using StatusFn = std::function<void(const std::string& text)>;

// What one tick of the supervisor needs besides the engine.
struct SupervisorHooks {
  NotifyFn toast;
  StatusFn set_status;
  ClockFn clock;                                  // default: wall_clock
  SleepFn sleep;                                  // default: real_sleep
  std::function<void(const std::string&)> print;  // default: console
  // Starts a retry pass on a thread of its own; default: a detached std::thread.
  StartThreadFn start_thread;
  // Runs first in every tick; nothing by default.
  std::function<void()> each_tick;
};

// The supervisor loop's state and its tick. `told` holds the one-time notices already
// shown ("close", "restart", "meld"); `last_retry` the wall-clock time of the last retry pass.
// A retry pass (uploads and the service's processing wait: minutes) runs on a worker of its
// own, one at a time: the ticks go on meanwhile, and a pass that falls due while one runs is
// not started. The engine must outlive a running pass.
class Supervisor {
 public:
  Supervisor(Engine& engine, SupervisorHooks hooks);

  // One pass: connect or check, Meld's folder pickup, the retry pass when due. Any error that
  // no step catches ends the pass with "loop: {error}" on the console. Never throws.
  void tick();
  // tick(), then sleep TICK_SECONDS; for ever.
  [[noreturn]] void run();

  // True while a retry pass started by a tick runs.
  bool retrying() const;

  std::set<std::string> told;
  double last_retry = 0;

 private:
  void step();

  Engine& engine_;
  SupervisorHooks hooks_;
  std::shared_ptr<std::atomic<bool>> retrying_;
};

// --- module operations ---

// A text-input dialog; the text entered, or nothing when cancelled. Blocks the calling
// thread until the user answers; callable from any thread while the tray runs.
std::optional<std::string> ask_text(const std::string& title, const std::string& prompt,
                                    const std::string& default_text = "");
// A folder chooser starting at `default_folder` (the home folder when empty); the chosen
// path, or nothing when cancelled.
std::optional<std::string> ask_folder(const std::string& title,
                                      const std::string& default_folder = "");

// One field of a form: its label and the text it starts with.
struct TextField {
  std::string label;
  std::string text;
};
// A form of text fields, the first one focused, that OK (or Enter) accepts: the texts as
// entered, in the fields' order, or nothing when cancelled. Blocks as ask_text does.
std::optional<std::vector<std::string>> ask_texts(const std::string& title,
                                                  const std::vector<TextField>& fields);

// The AppleScript forms of the two dialogs, run through osascript on macOS.
std::string applescript_quote(const std::string& text);
std::string applescript_ask_text(const std::string& title, const std::string& prompt,
                                 const std::string& default_text);
std::string applescript_ask_folder(const std::string& title);

// The lock: a socket bound to 127.0.0.1:LOCK_PORT (see single_instance.h), or nothing when
// another copy holds the port.
std::optional<InstanceLock> single_instance();

// --- the application ---

// Construction parameters; an empty member takes its default.
struct AppOptions {
  std::optional<std::filesystem::path> settings_path;  // default: config_dir()/desktop.json
  EngineOptions engine;                                // `notify` is always the application's toast
};

class App {
 public:
  explicit App(AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void toast(const EngineMessage& message);
  void set_status(const std::string& text);
  std::string status() const;
  // Binds the hotkey setting, with every length hotkey that is set (hotkey_settings), on a
  // thread of its own and returns at once: the desktop may ask the user to confirm the keys
  // first, and neither the menu nor the settings wait for that. A length hotkey's press runs
  // clip_that(seconds), the hotkey's clip_that().
  // Each bind takes the setting as it is when it begins; a later call takes over from a bind
  // that still waits for the desktop. A failure is told, and so, once, is each limitation
  // of what the hotkey reaches, also when it changes later (the portal went away).
  void bind_hotkey();

  // Whether this computer is signed in, as last found out. Never blocks: the device record
  // (and the system keyring behind it) is read by refresh_linked() on other threads, at
  // start, at every supervisor tick, and after sign-in and sign-out.
  bool linked() const { return linked_.load(); }
  // Reads the device record again (may wait on the keyring) and redraws the menu when the
  // answer changed. A sign-in or sign-out that happens while it reads wins: the older answer
  // is dropped. Not on the GUI thread.
  void refresh_linked();

  // Menu actions.
  void sign_in();
  void change_hotkey();
  void set_meld_dir();
  void set_facecam_source();
  // The dialogs' answers: store the setting, tell the user, and say so when it could not be
  // saved ("Could not save the setting: {reason}") instead of the success text. A new hotkey
  // is bound as bind_hotkey() does; its success text ("Hotkey is now {label}") comes once
  // the bind is done.
  void apply_hotkey(const std::string& answer);
  // The hotkey dialog's answers: the hotkey (empty: unchanged), then one for each length of
  // CLIP_LENGTHS (empty: none). Only the length hotkeys that differ from their setting are
  // changed; a refusal changes nothing ("Hotkey not changed: {reason}"). The success text
  // names the length hotkeys too: "Hotkey is now Ctrl+Shift+C; F6 clips 60 s".
  void apply_hotkeys(const std::vector<std::string>& answers);
  void apply_meld_dir(const std::string& folder);
  // The facecam source's name as entered, spaces around it left out; blank stores "", which
  // lets the scene walk find the webcam by its kind. Tells "Facecam source set: {name}" or
  // FACECAM_FOUND_BY_KIND.
  void apply_facecam_source(const std::string& answer);
  void toggle_autostart();
  std::function<void()> set_seconds(int n);
  void clip_that();
  // Clip that with `seconds` in place of the clip length setting (a length hotkey).
  void clip_that(int seconds);
  void sign_out();

  // What the menu shows now.
  TrayState tray_state() const;
  // Carries out a menu item's action (all but Quit, which is the front-end's). Call it on the
  // front-end's GUI thread; longer work goes to threads of its own.
  void perform(const TrayItem& item);
  // A notification's button, or a click on the notification (GUI thread).
  void perform(const Notice& notice, NoticeAction action);

  [[noreturn]] void loop();
  // Shows the tray and runs its event loop until "Quit"; gives the event loop's result.
  // (front-end)
  int run(bool background = false);

  Settings s;
  Engine engine;
  struct Tray;  // the front-end's
  struct TrayDelete {
    void operator()(Tray* tray) const;  // (front-end)
  };
  std::unique_ptr<Tray, TrayDelete> icon;
  std::unique_ptr<HotkeyListener> hk = std::make_unique<HotkeyListener>();

 private:
  std::string status_;
  mutable std::mutex status_mutex_;
  std::atomic<bool> linked_{false};
  // Guards linked_ against a read that began before the last sign-in or sign-out.
  std::mutex linked_mutex_;
  unsigned linked_changes_ = 0;  // sign-ins and sign-outs so far (under linked_mutex_)
  // Sets linked_ for a sign-in or sign-out that just happened; redraws when it changed.
  void set_linked(bool now);
  // The binds of the hotkey; never held while one runs.
  std::mutex hk_mutex_;
  std::condition_variable hk_done_;
  std::uint64_t hk_wanted_ = 0;        // binds asked for
  int hk_binding_ = 0;                 // bind threads still running
  std::string hk_then_;                // said once the latest bind is done
  bool hk_closing_ = false;            // the application is going: no more binds
  std::set<std::string> told_reach_;   // the hotkey's limitations told so far
  void request_bind(std::string then);
  std::string hotkeys_now() const;  // "Hotkey is now …", with the length hotkeys
  void run_bind();
  void tell_reach();
  std::unique_ptr<AppChannel> channel_;  // serves "Vextrel --clip"

 public:
  Linker linker;

 private:
  // Everything after the tray is up: autostart, the hotkey, sign-in, the supervisor loop.
  // On the GUI thread.
  void setup(bool background);
  void refresh();
  bool background_ = false;

  // The front-end's part. Any thread; each does nothing while no tray runs.
  void tray_notify(const Notice& notice);  // one notification
  void tray_update();                            // the tooltip and menu from tray_state()
  // On the GUI thread: shows the icon now when the desktop has a system tray, else as soon as
  // one comes up (at log-in the panel often starts after Vextrel); false when there is none
  // right now.
  bool tray_show();
};

// The desktop start: the headless commands when any argument is one of CLI_FLAGS,
// "--help"/"--version", "--clip", else the single-instance lock and the tray until "Quit".
// Ends the process itself after "Quit" (status 0), without waiting for background threads.
int main(const std::vector<std::string>& argv);

// "Vextrel --clip": asks the tray application running in this session to run Clip that,
// without a lock or tray of its own. 0 once it took the request; else 1, the reason on `err`.
int clip_command(std::ostream& err);

// The usage text of "--help".
std::string usage();

}  // namespace vextrel::desktop
