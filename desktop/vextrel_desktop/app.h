// The desktop tray application: the icon with its menu, notifications, the global hotkey,
// sign-in, the two settings dialogs, the single-instance lock, and the supervisor loop that
// keeps a recording program connected.
//
// This is the only module of the desktop package that uses Qt; its header keeps Qt out, so
// code that includes it (the program entry, tests of the supervisor) needs no Qt headers.
//
// Threads: the tray's event loop owns the main thread. Every other thread (the supervisor
// loop, captures, sign-in, the dialog actions, the hotkey listener) reaches the tray only
// through the operations below, which hand their work to the main thread.
#pragma once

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

class QImage;

namespace vextrel::desktop {

// The desktop application's version, shown in the menu.
inline constexpr const char* VERSION = "1.0.2";
// The single-instance lock: a socket bound (never listening) to this port of 127.0.0.1.
inline constexpr int LOCK_PORT = 47613;
// The supervisor's pace and the pending queue's retry interval, in seconds.
inline constexpr double TICK_SECONDS = 5;
inline constexpr double RETRY_SECONDS = 300;

// Writes one line to standard output and flushes it; lines of different threads never mix.
void console(const std::string& line);

// --- the supervisor loop ---

using StatusFn = std::function<void(const std::string& text)>;

// What one tick of the supervisor needs besides the engine.
struct SupervisorHooks {
  NotifyFn toast;
  StatusFn set_status;
  ClockFn clock;                                  // default: wall_clock
  SleepFn sleep;                                  // default: real_sleep
  std::function<void(const std::string&)> print;  // default: console
};

// The supervisor loop's state and its tick. `told` holds the one-time notices already
// shown ("close", "restart", "meld"); `last_retry` the wall-clock time of the last retry pass.
class Supervisor {
 public:
  Supervisor(Engine& engine, SupervisorHooks hooks);

  // One pass: connect or check, Meld's folder pickup, the retry pass when due. Any error that
  // no step catches ends the pass with "loop: {error}" on the console. Never throws.
  void tick();
  // tick(), then sleep TICK_SECONDS; for ever.
  [[noreturn]] void run();

  std::set<std::string> told;
  double last_retry = 0;

 private:
  void step();

  Engine& engine_;
  SupervisorHooks hooks_;
};

// --- module operations ---

// Opens a file or folder with the system's default application; not waited for. Gives false
// when the opener could not be started.
bool open_path(const std::string& path);

// A text-input dialog; the text entered, or nothing when cancelled. Blocks the calling
// thread until the user answers; callable from any thread while the tray runs.
std::optional<std::string> ask_text(const std::string& title, const std::string& prompt,
                                    const std::string& default_text = "");
// A folder chooser starting at `default_folder` (the home folder when empty); the chosen
// path, or nothing when cancelled.
std::optional<std::string> ask_folder(const std::string& title,
                                      const std::string& default_folder = "");

// The AppleScript forms of the two dialogs, run through osascript on macOS.
std::string applescript_quote(const std::string& text);
std::string applescript_ask_text(const std::string& title, const std::string& prompt,
                                 const std::string& default_text);
std::string applescript_ask_folder(const std::string& title);

// The 64x64 tray image: a near-black rounded tile with a red dot.
QImage make_icon();

// The lock: an open socket bound to 127.0.0.1:LOCK_PORT, or nothing when another copy holds
// the port. The socket is not inherited by child programs.
std::optional<int> single_instance();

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

  void toast(const std::string& message);
  void set_status(const std::string& text);
  std::string status() const;
  void bind_hotkey();

  // Menu actions.
  void sign_in();
  void change_hotkey();
  void set_meld_dir();
  void toggle_autostart();
  std::function<void()> set_seconds(int n);
  void clip_that();
  void sign_out();

  [[noreturn]] void loop();
  // Shows the tray and runs its event loop until "Quit"; gives the event loop's result.
  int run(bool background = false);

  Settings s;
  Engine engine;
  struct Tray;
  std::unique_ptr<Tray> icon;
  std::unique_ptr<HotkeyListener> hk;

 private:
  std::string status_;
  mutable std::mutex status_mutex_;
  std::mutex hk_mutex_;  // one bind_hotkey at a time

 public:
  Linker linker;

 private:
  void setup(bool background);
  void refresh();
  bool background_ = false;
};

// The desktop start: the headless commands when any argument is one of CLI_FLAGS,
// "--help"/"--version", else the single-instance lock and the tray until "Quit". Ends the
// process itself after "Quit" (status 0), without waiting for background threads.
int main(const std::vector<std::string>& argv);

// The usage text of "--help".
std::string usage();

}  // namespace vextrel::desktop
