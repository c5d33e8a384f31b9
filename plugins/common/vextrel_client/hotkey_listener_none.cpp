// Systems without a global hotkey listener yet (Windows: RegisterHotKey on a message-only
// window; macOS: an event tap). start() says so, and callers fall back to their menus.
#if !(defined(__unix__) && !defined(__APPLE__))

#include "vextrel_client/hotkey_listener.h"

namespace vextrel {

struct HotkeyListener::Impl {};

HotkeyListener::HotkeyListener(std::chrono::milliseconds) : impl_(std::make_unique<Impl>()) {}
HotkeyListener::~HotkeyListener() = default;

void HotkeyListener::start(const std::string& combination, Callback) {
  parse_combination(combination);
#if defined(_WIN32)
  throw HotkeyListenerError("global hotkeys are not available on Windows in this version");
#elif defined(__APPLE__)
  throw HotkeyListenerError("global hotkeys are not available on macOS in this version");
#else
  throw HotkeyListenerError("global hotkeys are not available on this system");
#endif
}

void HotkeyListener::stop() {}

bool HotkeyListener::running() const {
  return false;
}

}  // namespace vextrel

#endif
