// The two ways the Linux global hotkey listens (hotkey.cpp picks one): an X11 key grab
// (hotkey_x11.cpp) and the desktop's global shortcuts portal (hotkey_portal.cpp). Each runs
// on a thread of its own and calls back there; neither knows about the other.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "vextrel_platform/hotkey.h"

namespace vextrel::linux_hotkey {

// One running listener. Destroying it stops it and waits for its thread; never from that
// thread (use detach() there).
class KeyListener {
 public:
  virtual ~KeyListener() = default;
  // Asks the thread to end once what it is doing returns; any thread.
  virtual void request_stop() = 0;
  // Lets the thread end by itself, without waiting for it; then destroy the object. For a
  // listener given up from its own callback.
  virtual void detach() = 0;
  // The thread has left its loop (stopped, or its display or bus went away).
  virtual bool ended() const = 0;
};

// A listener whose loop runs on `thread`. `State` has stop(), which asks the loop to end (any
// thread, also the loop's own), and `ended`, set once the loop has left.
template <class State>
class ThreadListener final : public KeyListener {
 public:
  ThreadListener(std::shared_ptr<State> state, std::thread thread)
      : state_(std::move(state)), thread_(std::move(thread)) {}
  ~ThreadListener() override {
    if (!thread_.joinable()) return;
    state_->stop();
    thread_.join();
  }
  void request_stop() override { state_->stop(); }
  void detach() override {
    state_->stop();
    thread_.detach();
  }
  bool ended() const override { return state_->ended; }

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Each returns once the key is registered, or throws HotkeyListenerError (a sentence part for
// the user) having cleaned up.
std::unique_ptr<KeyListener> start_x11_listener(const std::string& text,
                                                const HotkeyCombination& combination,
                                                std::function<void()> on_press,
                                                std::chrono::milliseconds register_limit);
// `register_limit` bounds reaching the portal and opening a session, `confirm_limit` the
// desktop's answer to the key (it may ask the user).
std::unique_ptr<KeyListener> start_portal_listener(const std::string& text,
                                                   const HotkeyCombination& combination,
                                                   std::function<void()> on_press,
                                                   std::chrono::milliseconds register_limit,
                                                   std::chrono::milliseconds confirm_limit);

// A Wayland session: WAYLAND_DISPLAY is set, or XDG_SESSION_TYPE is "wayland".
bool wayland_session();

}  // namespace vextrel::linux_hotkey
