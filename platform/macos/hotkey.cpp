// No global hotkey on macOS yet (it would be an event tap); start() says so, and callers fall
// back to their menus.
#include "vextrel_platform/hotkey.h"

namespace vextrel {

struct GlobalHotkey::Impl {};

GlobalHotkey::GlobalHotkey(std::chrono::milliseconds) : impl_(std::make_unique<Impl>()) {}
GlobalHotkey::~GlobalHotkey() = default;

void GlobalHotkey::start(const std::string&, const HotkeyCombination&, Callback, Callback) {
  throw HotkeyListenerError("global hotkeys are not available on macOS in this version");
}

void GlobalHotkey::start(std::vector<HotkeyBinding>, PressCallback, Callback) {
  throw HotkeyListenerError("global hotkeys are not available on macOS in this version");
}

void GlobalHotkey::stop() {}

bool GlobalHotkey::running() const {
  return false;
}

std::string GlobalHotkey::limitation() const {
  return "";
}

std::string hotkey_permission_advice() {
  return "On macOS allow Vextrel in System Settings → Privacy → Accessibility/Input Monitoring.";
}

}  // namespace vextrel
