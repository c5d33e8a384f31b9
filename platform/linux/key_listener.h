// The two ways the Linux global hotkey listens (hotkey.cpp picks one, and switches between
// them when the portal goes away and comes back): an X11 key grab (hotkey_x11.cpp) and the
// desktop's global shortcuts portal (hotkey_portal.cpp), which also watches for the portal's
// bus name. Each runs on a thread of its own and calls back there; neither knows about the
// other.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/listener_thread.h"
#include "vextrel_platform/hotkey.h"

namespace vextrel::linux_hotkey {

// One running listener, and one whose loop runs on a thread of its own: the shared forms
// (common/listener_thread.h), as the Windows listener uses them.
using KeyListener = listener_thread::Listener;
template <class State>
using ThreadListener = listener_thread::ThreadListener<State>;

// Lets another thread make a start that waits for the desktop's answer give up at once.
class StartCancel {
 public:
  // Any thread; never blocks. Runs the wake-up set with on_cancel, if any.
  void cancel() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      wake = wake_;
    }
    if (wake) wake();
  }
  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  // `wake` runs on cancel(), and at once when already cancelled; {} removes it.
  void on_cancel(std::function<void()> wake) {
    bool now = false;
    {
      std::lock_guard lock(mutex_);
      wake_ = wake;
      now = cancelled_;
    }
    if (now && wake) wake();
  }

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::function<void()> wake_;
};

// What a listener calls for a press: the id of the binding pressed.
using PressFn = std::function<void(const std::string& id)>;

// Each returns once every key of `bindings` is registered, or throws HotkeyListenerError (a
// sentence part for the user, naming the key that failed) having cleaned up: none stays.
std::unique_ptr<KeyListener> start_x11_listener(const std::vector<HotkeyBinding>& bindings,
                                                PressFn on_press,
                                                std::chrono::milliseconds register_limit);
// One session with one shortcut per binding, all in one BindShortcuts request.
// `register_limit` bounds reaching the portal and opening a session, `confirm_limit` the
// desktop's answer to the keys (it may ask the user). HotkeyStartSuperseded when `cancel` is
// cancelled first.
//
// Once listening, the listener ends by itself when the portal goes away (its bus name loses
// its owner), the desktop closes the session, or the bus connection closes: `on_lost` then
// runs once on the listener's thread, as its last act, with the reason as a sentence part.
// Not when it is stopped.
std::unique_ptr<KeyListener> start_portal_listener(
    const std::vector<HotkeyBinding>& bindings, PressFn on_press,
    std::function<void(const std::string& why)> on_lost, std::chrono::milliseconds register_limit,
    std::chrono::milliseconds confirm_limit, StartCancel& cancel);

// Watches the portal's bus name (org.freedesktop.portal.Desktop) on a session bus connection
// and thread of its own: `on_change` runs there with whether the name has an owner, first
// for the state at the start, then at each change. Throws HotkeyListenerError when there is
// no session bus.
std::unique_ptr<KeyListener> watch_portal(std::function<void(bool owned)> on_change);

// A Wayland session: WAYLAND_DISPLAY is set, or XDG_SESSION_TYPE is "wayland".
bool wayland_session();

}  // namespace vextrel::linux_hotkey
