// A system-wide hotkey: one key combination that calls back whichever window has the focus.
//
// Combinations are written as the listener takes them: modifiers in angle brackets, named
// keys in angle brackets, a one-character key as itself, joined by "+":
// "<ctrl>+<shift>+c", "<alt>+<f9>", "<f9>". The modifiers are <ctrl>, <alt>, <shift> and
// <cmd> (the Windows or Command key); named keys are those of the hotkey grammar plus <esc>.
//
// On Linux the listener grabs the key on the X display named by DISPLAY, so it works in X11
// sessions (and for X11 windows under XWayland). Other systems report that they have no
// listener yet.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vextrel {

// The listener cannot work: no display, a combination it does not know or cannot grab, a
// key that another program holds. what() is a sentence for the user.
class HotkeyListenerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HotkeyCombination {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool cmd = false;
  std::string key;     // one character (ASCII letters in lower case), or a key name
  bool named = false;  // true when `key` is a name such as "f9" or "page_up"
};

// Reads the combination syntax above; throws HotkeyListenerError.
HotkeyCombination parse_combination(std::string_view combination);

// How long start() waits for the display to be opened and the key grabbed. An X
// server that accepts the connection but never answers (stopped, hung) must not
// hold the caller: it is reported as an error like any other display failure.
inline constexpr std::chrono::milliseconds HOTKEY_REGISTER_LIMIT{5000};

// Listens for one combination at a time. start() and stop() may be called from any thread;
// calls are serialised. The callback runs on the listener's own thread, once for each press
// (holding the keys down does not repeat it), and should hand longer work to another thread.
class HotkeyListener {
 public:
  using Callback = std::function<void()>;

  explicit HotkeyListener(std::chrono::milliseconds register_limit = HOTKEY_REGISTER_LIMIT);
  ~HotkeyListener();  // stops
  HotkeyListener(const HotkeyListener&) = delete;
  HotkeyListener& operator=(const HotkeyListener&) = delete;

  // Stops any running listener, then listens for `combination`. Returns once the key is
  // grabbed; throws HotkeyListenerError when it cannot be, or when opening the display and
  // grabbing take longer than the register limit, leaving the listener stopped.
  void start(const std::string& combination, Callback on_press);

  // Releases the key and ends the listener's thread; nothing when not running. Called from
  // the callback itself, it only asks the listener to end after the callback returns.
  void stop();

  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vextrel
