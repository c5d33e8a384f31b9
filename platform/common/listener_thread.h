// What every system's global hotkey (GlobalHotkey) shares: a listener that runs on a thread of
// its own and calls back there, and the owner's side of it. The owner starts a listener from
// any thread, one start or stop at a time; a stop from the listener's own callback only asks
// its loop to end (joining there would wait for itself); the owner destroyed from that
// callback lets the thread end by itself; running() answers from any thread, the callback's
// own included. No system call here: each system brings the loop and its way to end it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace vextrel::listener_thread {

// One running listener. Destroying it stops it and waits for its thread; never from that
// thread (use detach() there).
class Listener {
 public:
  virtual ~Listener() = default;
  // Asks the thread to end once what it is doing returns; any thread.
  virtual void request_stop() = 0;
  // Lets the thread end by itself, without waiting for it; then destroy the object. For a
  // listener given up from its own callback.
  virtual void detach() = 0;
  // The thread has left its loop (stopped, or what it listened to went away).
  virtual bool ended() const = 0;
};

// A listener whose loop runs on `thread`. `State` has stop(), which asks the loop to end (any
// thread, also the loop's own), and `ended`, set once the loop has left.
template <class State>
class ThreadListener final : public Listener {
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

// The owner's side: the running listener, if any, and which thread is calling back.
class Owner {
 public:
  Owner() = default;
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // `on_press` as the listener is to call it: while it runs, its thread counts as this
  // owner's own (on_own_thread()).
  template <class... Args>
  std::function<void(Args...)> calling_back(std::function<void(Args...)> on_press) const {
    return [this, on_press = std::move(on_press)](Args... args) {
      struct Calling {
        explicit Calling(const Owner* who) : before(calling()) { calling() = who; }
        ~Calling() { calling() = before; }
        const Owner* before;
      } scope(this);
      on_press(std::forward<Args>(args)...);
    };
  }

  // The calling thread is running this owner's callback.
  bool on_own_thread() const { return calling() == this; }

  // Ends the running listener, then runs `make` for the next one, under the owner's lock: it
  // returns the listener, or throws having cleaned up (nothing runs then). Not from the
  // listener's own callback (see on_own_thread()): that would wait for itself.
  template <class Make>
  void start(Make&& make) {
    std::lock_guard lock(mutex_);
    end_locked();
    listener_ = make();
  }

  // Stops the running listener: from its own callback only asks it to end.
  void stop() {
    if (on_own_thread()) {
      if (listener_) listener_->request_stop();
      return;
    }
    std::lock_guard lock(mutex_);
    end_locked();
  }

  // For the owner's destructor: stops the listener, or lets it end by itself when called
  // from its own callback.
  void release() {
    if (on_own_thread()) {
      if (listener_) listener_->detach();
      return;
    }
    std::lock_guard lock(mutex_);
    end_locked();
  }

  // Runs `read` under the owner's lock, or without it from the listener's own callback (the
  // lock may be held by a stop that waits for that very callback).
  template <class F>
  auto with_lock(F&& read) const {
    if (on_own_thread()) return read();
    std::lock_guard lock(mutex_);
    return read();
  }

  bool running() const {
    return with_lock([this] { return listener_ && !listener_->ended(); });
  }

  // Runs after each end of a listener, under the lock.
  void on_ended(std::function<void()> tidy) { on_ended_ = std::move(tidy); }

 private:
  static const Owner*& calling() {
    thread_local const Owner* who = nullptr;
    return who;
  }

  void end_locked() {
    listener_.reset();
    if (on_ended_) on_ended_();
  }

  mutable std::mutex mutex_;  // serialises start() and stop()
  std::unique_ptr<Listener> listener_;
  std::function<void()> on_ended_;
};

}  // namespace vextrel::listener_thread
