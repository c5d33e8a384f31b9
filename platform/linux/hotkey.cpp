// The global hotkey on Linux: in a Wayland session the desktop's global shortcuts portal,
// else (or where the portal is missing or refuses) an X11 key grab. The listener that runs
// calls back on a thread of its own.
//
// In a Wayland session each start() is a Run with a keeper thread of its own: when the
// portal's listener ends by itself (the portal went away), the keeper puts the X11 grab in
// its place and watches the portal's bus name; when the name comes back, it binds the key
// through the portal again and drops the grab. The keeper never holds a lock while it waits
// on a listener, so running() and limitation() answer at once.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "key_listener.h"
#include "vextrel_platform/hotkey.h"

namespace vextrel {
namespace {

// The listener whose callback this thread is running, if any.
thread_local const void* t_calling = nullptr;

// Marks this thread as running a callback of `owner` for the life of the object.
struct Calling {
  explicit Calling(const void* who) { t_calling = who; }
  ~Calling() { t_calling = nullptr; }
  Calling(const Calling&) = delete;
  Calling& operator=(const Calling&) = delete;
};

}  // namespace

namespace linux_hotkey {

bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (display && *display) || (type && std::string(type) == "wayland");
}

}  // namespace linux_hotkey

namespace {

using linux_hotkey::KeyListener;

std::string x11_only(const std::string& why) {
  return "The hotkey reaches X11 windows only (" + why + ").";
}

// One start()'s listening: the listener that hears the key now and, in a Wayland session, the
// keeper that swaps the portal's listener and the X11 grab as the portal goes and comes.
struct Run : std::enable_shared_from_this<Run> {
  std::vector<HotkeyBinding> bindings;
  linux_hotkey::PressFn on_press;  // each marks its thread as the owner's
  std::function<void()> on_reach;
  std::chrono::milliseconds register_limit{};

  mutable std::mutex mutex;  // what follows; never held while waiting on a listener
  std::condition_variable wake;
  std::unique_ptr<KeyListener> listener;  // the portal's or the X11 grab; none while neither
  bool on_portal = false;
  std::string limitation;
  std::string lost;     // the portal's listener ended by itself, for this reason
  bool armed = false;     // the watch found the portal's name without an owner
  bool returned = false;  // and then with one: bind through the portal again
  bool ending = false;
  std::unique_ptr<KeyListener> watch;  // of the portal's bus name, while off the portal
  std::thread keeper;
  linux_hotkey::StartCancel rebind;  // a pending bind of the keeper gives up

  std::function<void(const std::string&)> lost_handler() {
    std::weak_ptr<Run> self = weak_from_this();
    return [self](const std::string& why) {
      if (auto run = self.lock()) {
        {
          std::lock_guard lock(run->mutex);
          run->lost = why;
        }
        run->wake.notify_all();
      }
    };
  }

  std::unique_ptr<KeyListener> start_portal(linux_hotkey::StartCancel& cancel) {
    return linux_hotkey::start_portal_listener(bindings, on_press, lost_handler(),
                                               register_limit,
                                               std::max(register_limit, HOTKEY_CONFIRM_LIMIT),
                                               cancel);
  }

  // The first listener, on the calling thread; throws HotkeyListenerError.
  void begin(bool wayland, linux_hotkey::StartCancel& cancel) {
    std::string portal_problem;
    if (wayland) {
      try {
        listener = start_portal(cancel);
        on_portal = true;
      } catch (const HotkeyStartSuperseded&) {
        throw;
      } catch (const HotkeyListenerError& e) {
        portal_problem = e.what();
      }
    }
    if (!listener) {
      try {
        listener = linux_hotkey::start_x11_listener(bindings, on_press, register_limit);
      } catch (const HotkeyListenerError& e) {
        if (portal_problem.empty()) throw;
        throw HotkeyListenerError(portal_problem + "; " + e.what());
      }
      if (!portal_problem.empty()) limitation = x11_only(portal_problem);
    }
    if (!wayland) return;
    if (!on_portal) start_watch();
    keeper = std::thread([self = shared_from_this()] { self->keep(); });
  }

  // Starts watching the portal's name (start() before the keeper runs, the keeper later).
  // Its return is the name getting an owner after the watch found it without one: a portal
  // that is there but refused the key, or closed the session, is not asked again until it
  // has gone and come back.
  void start_watch() {
    {
      std::lock_guard lock(mutex);
      armed = false;
      returned = false;
    }
    std::weak_ptr<Run> self = weak_from_this();
    std::unique_ptr<KeyListener> w;
    try {
      w = linux_hotkey::watch_portal([self](bool owned) {
        auto run = self.lock();
        if (!run) return;
        {
          std::lock_guard lock(run->mutex);
          if (!owned)
            run->armed = true;
          else if (run->armed)
            run->returned = true;
        }
        run->wake.notify_all();
      });
    } catch (const HotkeyListenerError&) {
      // No session bus to watch: the X11 grab stays.
    }
    std::unique_ptr<KeyListener> old;
    {
      std::lock_guard lock(mutex);
      old = std::move(watch);
      watch = std::move(w);
    }
  }

  void tell() {
    if (on_reach) on_reach();
  }

  // The keeper's loop.
  void keep() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return ending || !lost.empty() || (returned && !on_portal); });
      if (ending) return;
      if (!lost.empty()) {
        const std::string why = std::exchange(lost, "");
        std::unique_ptr<KeyListener> gone = std::move(listener);
        on_portal = false;
        lock.unlock();
        gone.reset();  // its thread has ended or is about to
        std::unique_ptr<KeyListener> grab;
        std::string reach;
        try {
          grab = linux_hotkey::start_x11_listener(bindings, on_press, register_limit);
          reach = x11_only(why);
        } catch (const HotkeyListenerError& e) {
          reach = "The hotkey reaches no window until the desktop's global shortcuts portal "
                  "is back (" + why + "; " + e.what() + ").";
        }
        start_watch();
        lock.lock();
        if (ending) {
          lock.unlock();
          grab.reset();
          return;
        }
        listener = std::move(grab);
        limitation = reach;
        lock.unlock();
        tell();
        lock.lock();
        continue;
      }
      // The portal is back: bind through it in a new session.
      returned = false;
      armed = false;
      lock.unlock();
      std::unique_ptr<KeyListener> portal;
      try {
        portal = start_portal(rebind);
      } catch (const HotkeyListenerError&) {
        // Still the X11 grab; the portal is tried again when it comes back once more.
      }
      lock.lock();
      if (ending || !portal) {
        if (!ending) continue;
        lock.unlock();
        portal.reset();
        return;
      }
      std::unique_ptr<KeyListener> grab = std::move(listener);
      std::unique_ptr<KeyListener> w = std::move(watch);
      listener = std::move(portal);
      on_portal = true;
      limitation.clear();
      lock.unlock();
      grab.reset();
      w.reset();
      tell();
      lock.lock();
    }
  }

  bool running() const {
    std::lock_guard lock(mutex);
    return listener && !listener->ended();
  }

  std::string reach() const {
    std::lock_guard lock(mutex);
    return limitation;
  }

  void ask_to_end() {
    {
      std::lock_guard lock(mutex);
      ending = true;
    }
    wake.notify_all();
    rebind.cancel();
  }

  // From outside the run's threads: ends the keeper and the listeners and waits for them.
  void end() {
    ask_to_end();
    if (keeper.joinable()) keeper.join();
    std::unique_ptr<KeyListener> l, w;
    {
      std::lock_guard lock(mutex);
      l = std::move(listener);
      w = std::move(watch);
      limitation.clear();
    }
    w.reset();
    l.reset();
  }

  // From one of the run's own callbacks: asks everything to end once the callback returns.
  void end_soon() {
    ask_to_end();
    std::lock_guard lock(mutex);
    if (listener) listener->request_stop();
    if (watch) watch->request_stop();
  }

  // From one of the run's own callbacks, for good: nothing waits for the threads.
  void abandon() {
    ask_to_end();
    std::unique_ptr<KeyListener> l, w;
    {
      std::lock_guard lock(mutex);
      l = std::move(listener);
      w = std::move(watch);
    }
    if (l) l->detach();
    if (w) w->detach();
    if (keeper.joinable()) keeper.detach();
  }
};

}  // namespace

struct GlobalHotkey::Impl {
  explicit Impl(std::chrono::milliseconds limit) : register_limit(limit) {}
  const std::chrono::milliseconds register_limit;
  std::mutex serial;          // serialises start() and stop()
  mutable std::mutex mutex;   // what follows; held only briefly
  std::shared_ptr<Run> run;   // the current one
  std::shared_ptr<linux_hotkey::StartCancel> pending;  // of the start() that waits, if any

  bool on_own_thread() const { return t_calling == this; }

  std::shared_ptr<Run> current() const {
    std::lock_guard lock(mutex);
    return run;
  }

  // Under `serial`.
  void stop_serial() {
    std::shared_ptr<Run> old;
    {
      std::lock_guard lock(mutex);
      old = std::move(run);
    }
    if (old) old->end();
  }

  // Makes a waiting start() give way; `next` waits next, if any.
  void supersede(std::shared_ptr<linux_hotkey::StartCancel> next) {
    std::lock_guard lock(mutex);
    if (pending) pending->cancel();
    pending = std::move(next);
  }
};

GlobalHotkey::GlobalHotkey(std::chrono::milliseconds register_limit)
    : impl_(std::make_unique<Impl>(register_limit)) {}

GlobalHotkey::~GlobalHotkey() {
  if (impl_->on_own_thread()) {
    // Destroyed from its own callback: the threads end by themselves once it returns.
    if (auto run = impl_->current()) run->abandon();
    return;
  }
  impl_->supersede(nullptr);
  std::lock_guard serial(impl_->serial);
  impl_->stop_serial();
}

void GlobalHotkey::start(const std::string& text, const HotkeyCombination& combination,
                         Callback on_press, Callback on_reach) {
  start({{MAIN_HOTKEY_ID, text, combination, MAIN_HOTKEY_DESCRIPTION}},
        [on_press = std::move(on_press)](const std::string&) { on_press(); }, std::move(on_reach));
}

void GlobalHotkey::start(std::vector<HotkeyBinding> bindings, PressCallback on_press,
                         Callback on_reach) {
  if (impl_->on_own_thread())
    throw HotkeyListenerError("a hotkey listener cannot be restarted from its own hotkey");
  check_hotkey_bindings(bindings);

  auto cancel = std::make_shared<linux_hotkey::StartCancel>();
  impl_->supersede(cancel);
  std::lock_guard serial(impl_->serial);
  impl_->stop_serial();
  struct Done {
    GlobalHotkey::Impl& impl;
    const std::shared_ptr<linux_hotkey::StartCancel>& cancel;
    ~Done() {
      std::lock_guard lock(impl.mutex);
      if (impl.pending == cancel) impl.pending.reset();
    }
  } done{*impl_, cancel};
  if (cancel->cancelled())
    throw HotkeyStartSuperseded("a newer hotkey took over before this one was bound");

  auto run = std::make_shared<Run>();
  const Impl* owner = impl_.get();
  run->bindings = std::move(bindings);
  run->register_limit = impl_->register_limit;
  run->on_press = [owner, on_press = std::move(on_press)](const std::string& id) {
    Calling calling(owner);
    on_press(id);
  };
  if (on_reach)
    run->on_reach = [owner, on_reach = std::move(on_reach)] {
      Calling calling(owner);
      on_reach();
    };
  try {
    run->begin(linux_hotkey::wayland_session(), *cancel);
  } catch (...) {
    run->end();
    throw;
  }
  std::lock_guard lock(impl_->mutex);
  impl_->run = std::move(run);
}

void GlobalHotkey::stop() {
  if (impl_->on_own_thread()) {
    if (auto run = impl_->current()) run->end_soon();
    return;
  }
  impl_->supersede(nullptr);
  std::lock_guard serial(impl_->serial);
  impl_->stop_serial();
}

bool GlobalHotkey::running() const {
  auto run = impl_->current();
  return run && run->running();
}

std::string GlobalHotkey::limitation() const {
  auto run = impl_->current();
  return run ? run->reach() : "";
}

std::string hotkey_permission_advice() {
  if (!linux_hotkey::wayland_session()) return "";
  return "To clip from any window, bind the command Vextrel --clip to a key in your desktop's "
         "keyboard settings.";
}

}  // namespace vextrel
