// The global hotkey on Linux: in a Wayland session the desktop's global shortcuts portal,
// else (or where the portal is missing or refuses) an X11 key grab. The listener that runs
// calls back on a thread of its own.
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "key_listener.h"
#include "vextrel_platform/hotkey.h"

namespace vextrel {
namespace {

// The listener whose callback this thread is running, if any.
thread_local const void* t_calling = nullptr;

}  // namespace

namespace linux_hotkey {

bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (display && *display) || (type && std::string(type) == "wayland");
}

}  // namespace linux_hotkey

struct GlobalHotkey::Impl {
  explicit Impl(std::chrono::milliseconds limit) : register_limit(limit) {}
  const std::chrono::milliseconds register_limit;
  mutable std::mutex mutex;  // serialises start() and stop()
  std::unique_ptr<linux_hotkey::KeyListener> listener;
  std::string limitation;

  bool on_own_thread() const { return t_calling == this; }

  void stop_locked() {
    listener.reset();
    limitation.clear();
  }
};

GlobalHotkey::GlobalHotkey(std::chrono::milliseconds register_limit)
    : impl_(std::make_unique<Impl>(register_limit)) {}

GlobalHotkey::~GlobalHotkey() {
  if (impl_->on_own_thread()) {
    // Destroyed from its own callback: the thread ends by itself once the callback returns.
    if (impl_->listener) impl_->listener->detach();
    return;
  }
  std::lock_guard lock(impl_->mutex);
  impl_->stop_locked();
}

void GlobalHotkey::start(const std::string& text, const HotkeyCombination& combination,
                         Callback on_press) {
  if (impl_->on_own_thread())
    throw HotkeyListenerError("a hotkey listener cannot be restarted from its own hotkey");

  std::lock_guard lock(impl_->mutex);
  impl_->stop_locked();
  const Impl* owner = impl_.get();
  auto callback = [owner, on_press = std::move(on_press)] {
    struct Calling {
      explicit Calling(const void* who) { t_calling = who; }
      ~Calling() { t_calling = nullptr; }
    } calling(owner);
    on_press();
  };

  std::string portal_problem;
  if (linux_hotkey::wayland_session()) {
    try {
      impl_->listener = linux_hotkey::start_portal_listener(
          text, combination, callback, impl_->register_limit,
          std::max(impl_->register_limit, HOTKEY_CONFIRM_LIMIT));
      return;
    } catch (const HotkeyListenerError& e) {
      portal_problem = e.what();
    }
  }
  try {
    impl_->listener =
        linux_hotkey::start_x11_listener(text, combination, callback, impl_->register_limit);
  } catch (const HotkeyListenerError& e) {
    if (portal_problem.empty()) throw;
    throw HotkeyListenerError(portal_problem + "; " + e.what());
  }
  if (!portal_problem.empty())
    impl_->limitation = "The hotkey reaches X11 windows only (" + portal_problem + ").";
}

void GlobalHotkey::stop() {
  if (impl_->on_own_thread()) {
    if (impl_->listener) impl_->listener->request_stop();
    return;
  }
  std::lock_guard lock(impl_->mutex);
  impl_->stop_locked();
}

bool GlobalHotkey::running() const {
  if (impl_->on_own_thread()) return impl_->listener && !impl_->listener->ended();
  std::lock_guard lock(impl_->mutex);
  return impl_->listener && !impl_->listener->ended();
}

std::string GlobalHotkey::limitation() const {
  if (impl_->on_own_thread()) return impl_->limitation;
  std::lock_guard lock(impl_->mutex);
  return impl_->limitation;
}

std::string hotkey_permission_advice() {
  if (!linux_hotkey::wayland_session()) return "";
  return "To clip from any window, bind the command Vextrel --clip to a key in your desktop's "
         "keyboard settings.";
}

}  // namespace vextrel
