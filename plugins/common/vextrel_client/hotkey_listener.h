// A system-wide hotkey given as text: one key combination, or several at once, that calls
// back whichever window has the focus.
//
// Combinations are written as the listener takes them: modifiers in angle brackets, named
// keys in angle brackets, a one-character key as itself, joined by "+":
// "<ctrl>+<shift>+c", "<alt>+<f9>", "<f9>". The modifiers are <ctrl>, <alt>, <shift> and
// <cmd> (the Windows or Command key); named keys are those of the hotkey grammar plus <esc>.
//
// The listening itself is the system's (vextrel_platform/hotkey.h): the shortcuts portal or
// X11 on Linux, RegisterHotKey on Windows; other systems report that they have no listener yet.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "vextrel_platform/hotkey.h"

namespace vextrel {

// Reads the combination syntax above; throws HotkeyListenerError.
HotkeyCombination parse_combination(std::string_view combination);

// One combination of several, as text: `id` is what the callback is given, `description`
// what the desktop shows for it (see HotkeyBinding).
struct HotkeyText {
  std::string id;
  std::string combination;
  std::string description;
};

// Listens for one set of combinations at a time, as GlobalHotkey does, taking them as text.
class HotkeyListener {
 public:
  using Callback = GlobalHotkey::Callback;
  using PressCallback = GlobalHotkey::PressCallback;

  explicit HotkeyListener(std::chrono::milliseconds register_limit = HOTKEY_REGISTER_LIMIT)
      : hotkey_(register_limit) {}

  // Stops any running listener, then listens for `combination`. Returns once the key is
  // registered; throws HotkeyListenerError for text that is no combination and when the key
  // cannot be registered, HotkeyStartSuperseded when a later start() or stop() took over
  // (see GlobalHotkey::start), leaving the listener stopped. `on_reach` runs when what the
  // listener reaches changes by itself (see GlobalHotkey::start).
  void start(const std::string& combination, Callback on_press, Callback on_reach = {}) {
    const HotkeyCombination parsed = parse_combination(combination);
    hotkey_.start(combination, parsed, std::move(on_press), std::move(on_reach));
  }

  // The same for every combination of `keys` at once, each calling back with its id; all or
  // nothing, as GlobalHotkey::start with bindings. Text that is no combination throws before
  // anything changes.
  void start(const std::vector<HotkeyText>& keys, PressCallback on_press, Callback on_reach = {});

  // Releases the key and ends the listener's thread; nothing when not running. Called from
  // the callback itself, it only asks the listener to end after the callback returns.
  void stop() { hotkey_.stop(); }

  bool running() const { return hotkey_.running(); }

  // What the running listener does not reach, as a sentence; see GlobalHotkey::limitation.
  std::string limitation() const { return hotkey_.limitation(); }

 private:
  GlobalHotkey hotkey_;
};

}  // namespace vextrel
