// A system-wide hotkey: one key combination, or several bound at once, that calls back
// whichever window has the focus.
//
//   Linux (X11): a passive key grab (one per combination) on the root window of the display
//     named by DISPLAY, on a display connection and thread of the listener's own; works in
//     X11 sessions and for X11 windows under XWayland.
//   Linux (Wayland): in a Wayland session, the desktop's global shortcuts portal
//     (org.freedesktop.portal.GlobalShortcuts) first, every combination a shortcut of one
//     session, on a session bus connection and thread of the listener's own; where the
//     portal is missing or refuses the keys, the X11 grab, which then reaches X11 windows
//     only (limitation() says so). When the portal goes away while listening (its process
//     ends, it closes the session, the bus connection closes), the X11 grab stands in the
//     same way; when the portal's bus name (org.freedesktop.portal.Desktop) comes back, or
//     first appears after it was missing, the keys are bound through it again in a new
//     session and the X11 grab is dropped. A portal that refused the keys is asked again
//     only once it has come back.
//   Windows: RegisterHotKey (without auto-repeat, one id per combination) on a thread of the
//     listener's own with its own message queue; WM_HOTKEY calls back.
//   macOS: not available yet; start() says so.
//
// The text syntax ("<ctrl>+<shift>+c") is read by parse_combination in
// vextrel_client/hotkey_listener.h; this facility takes the parsed combination.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vextrel {

// The listener cannot work: no display, a combination it does not know or cannot grab, a
// key that another program holds. what() is a sentence for the user.
class HotkeyListenerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// start() gave way, while it waited for the desktop's answer, to a later start() or stop()
// from another thread. Nothing to tell the user: the later call says how it went.
class HotkeyStartSuperseded : public HotkeyListenerError {
 public:
  using HotkeyListenerError::HotkeyListenerError;
};

struct HotkeyCombination {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool cmd = false;    // the Windows or Command key
  std::string key;     // one character (ASCII letters in lower case), or a key name
  bool named = false;  // true when `key` is a name such as "f9" or "page_up"

  bool operator==(const HotkeyCombination&) const = default;
};

// One combination of a listener that hears several.
struct HotkeyBinding {
  std::string id;    // what the callback is given; the shortcuts portal's id of the shortcut
  std::string text;  // how the combination was written, for error messages
  HotkeyCombination combination;
  std::string description;  // what the desktop shows for it: "Clip the last 60 seconds"
};

// The one binding of a start() given a single combination: the portal's shortcut "clip",
// "Clip that".
inline constexpr const char* MAIN_HOTKEY_ID = "clip";
inline constexpr const char* MAIN_HOTKEY_DESCRIPTION = "Clip that";

// How long start() waits for the key to be registered (on X11: the display to be opened and
// the key grabbed). An X server that accepts the connection but never answers (stopped, hung)
// must not hold the caller: it is reported as an error like any other display failure.
inline constexpr std::chrono::milliseconds HOTKEY_REGISTER_LIMIT{5000};
// How long start() waits, once a shortcuts portal has taken the request, for the desktop's
// answer: the desktop may first ask the user to confirm or change the key.
inline constexpr std::chrono::milliseconds HOTKEY_CONFIRM_LIMIT{120000};

// Listens for one set of combinations at a time. start() and stop() may be called from any
// thread; calls are serialised, except that a start() waiting for the desktop's answer gives
// way at once to a start() or stop() called meanwhile on another thread (it throws
// HotkeyStartSuperseded). running() and limitation() do not wait for a start() that waits
// for the desktop's answer.
// The callback runs on the listener's own thread, once for each press (holding the keys down
// does not repeat it), and should hand longer work to another thread.
class GlobalHotkey {
 public:
  using Callback = std::function<void()>;
  // Given the id of the binding whose combination was pressed.
  using PressCallback = std::function<void(const std::string& id)>;

  explicit GlobalHotkey(std::chrono::milliseconds register_limit = HOTKEY_REGISTER_LIMIT);
  ~GlobalHotkey();  // stops
  GlobalHotkey(const GlobalHotkey&) = delete;
  GlobalHotkey& operator=(const GlobalHotkey&) = delete;

  // Stops any running listener, then listens for `combination`; `text` is how it was written,
  // for error messages. Returns once the key is registered; throws HotkeyListenerError when
  // it cannot be (no such key on this keyboard, taken by another program, no display) or
  // when that takes longer than the register limit, leaving the listener stopped. Throws
  // HotkeyListenerError when called from the listener's own callback, HotkeyStartSuperseded
  // when another thread's start() or stop() took over while it waited.
  //
  // `on_reach`, when given, runs on a thread of the listener's own each time what the running
  // listener reaches changes by itself (on Linux: the portal went away and the X11 grab
  // stands in, or the portal came back): read running() and limitation() there. Not for the
  // outcome of start() itself, which the caller has.
  void start(const std::string& text, const HotkeyCombination& combination, Callback on_press,
             Callback on_reach = {});

  // The same for every combination of `bindings` at once, each calling back with its id.
  // All or nothing: when one of them cannot be registered, start() throws that one's error and
  // none stays registered. Throws HotkeyListenerError for an empty list, and for two bindings
  // that share an id or a combination (check_hotkey_bindings). Through the shortcuts portal
  // the desktop may bind some of them only; that counts as a refusal too.
  void start(std::vector<HotkeyBinding> bindings, PressCallback on_press, Callback on_reach = {});

  // Releases the key and ends the listener's thread; nothing when not running. Called from
  // the callback itself, it only asks the listener to end after the callback returns.
  void stop();

  // True while a listener hears the key: the portal's session or the X11 grab standing in.
  // False once stopped, and while the portal is gone with no X11 grab to stand in.
  bool running() const;

  // Empty while the running listener hears the key in every window (or none was started or
  // it was stopped). Else one sentence for the user on what it reaches and why: on Linux,
  // the X11 grab that stands in for a missing, refusing or vanished shortcuts portal reaches
  // X11 windows only; with the portal gone and no X11 grab, no window until it comes back.
  std::string limitation() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Throws HotkeyListenerError when `bindings` is empty or two of them share an id or a
// combination; any system.
void check_hotkey_bindings(const std::vector<HotkeyBinding>& bindings);

// What the user may have to allow or set up for global hotkeys to work, as a sentence to add
// to a failure or limitation notice; empty where there is nothing to say (macOS: the privacy
// settings; a Linux Wayland session: binding "Vextrel --clip" in the desktop's settings).
std::string hotkey_permission_advice();

// The combination as the shortcuts portal's preferred_trigger takes it (the XDG shortcuts
// syntax): the modifiers CTRL, ALT, SHIFT and LOGO, then the key's XKB keysym name, joined by
// "+": "CTRL+SHIFT+c", "ALT+F9", "LOGO+Page_Up", "CTRL+plus". Any system.
std::string xdg_shortcut_trigger(const HotkeyCombination& combination);

}  // namespace vextrel
