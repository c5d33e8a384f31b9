// One-click device linking: asks the service for up to `max_codes` codes in
// turn, opens the browser for the first one, and polls each until the account
// owner approves it, the code runs out, or the owner stops the run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vextrel_client/vextrel.h"

namespace vextrel::desktop {

using OpenUrlFn = std::function<void(const std::string& url)>;
using NotifyFn = std::function<void(const std::string& text)>;

inline constexpr int MAX_CODES = 8;

// The optional construction parameters of a Linker.
struct LinkerOptions {
  std::function<void()> on_change;                   // code and url were set or cleared
  std::function<void(const DeviceRecord&)> on_done;  // after a successful link
  SleepFn sleep;  // default: the real sleep, cut short when the linker is destroyed
  ClockFn clock;  // default: the system clock
  int max_codes = MAX_CODES;
  // Told once per run, the first time the service cannot be reached at all (a NetworkError
  // on asking for a code), with unreachable_notice(); default: the linker's notify.
  NotifyFn on_unreachable;
};

// How long the destructor lets a run that it stopped end on its own, so that
// the run's finish step still reaches the owner. A run that is inside a
// request is not waited for beyond this.
inline constexpr std::chrono::milliseconds LINKER_EXIT_GRACE{1000};

class Linker {
  struct State;
  std::shared_ptr<State> s_;  // shared with the runs on background threads

 public:
  // The linker talks to the service of `client` and saves into its device
  // record store through a client of its own, so a run never needs `client`
  // itself to stay alive. The callbacks run on the linking thread (reopen()
  // calls open_url on the caller's thread).
  Linker(Vextrel& client, std::string name, OpenUrlFn open_url, NotifyFn notify,
         LinkerOptions options = {});
  // Stops a run on a background thread without waiting for a request in
  // flight: a sleep under way is cut short (with the default sleep) and no
  // further request is sent. A run that ends within LINKER_EXIT_GRACE still
  // runs its finish step (and its on_change) before the destructor returns.
  // Once the destructor has returned no callback and no injected sleep or
  // clock is called any more; a run still inside a request ends on its own
  // thread, which keeps nothing of the owner's alive.
  ~Linker();
  Linker(const Linker&) = delete;
  Linker& operator=(const Linker&) = delete;

  // Links the computer; blocks until linked (gives the record), stopped or out
  // of codes (gives nothing). A failure to save the record passes through.
  std::optional<DeviceRecord> run(bool open_browser = true);
  // Opens the current code's link again, whatever `opened` says.
  void reopen();
  // While a run is active: reopen() and give nothing. Otherwise start run()
  // on a thread owned by this linker and give that thread's id. A failure
  // that ends such a run is passed to `notify`.
  std::optional<std::thread::id> start_background(bool open_browser = true);
  // Waits until the runs started by start_background() have ended.
  void join();

  // State, safe to read from any thread.
  std::optional<std::string> code() const;  // the current user code
  std::optional<std::string> url() const;   // the current code's complete link
  bool active() const;
  int codes() const;
  const std::string& name() const;

  // Written by the owner from any thread. Setting `cancelled` ends the run at
  // its next loop test (a poll whose sleep has begun still goes out). The
  // owner resets `opened` to let the next code open the browser once more.
  std::atomic<bool>& cancelled;
  std::atomic<bool>& opened;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::mutex workers_mutex_;
  std::vector<Worker> workers_;
};

}  // namespace vextrel::desktop
