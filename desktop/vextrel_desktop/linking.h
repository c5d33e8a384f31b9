// One-click device linking: asks the service for up to `max_codes` codes in
// turn, opens the browser for the first one, and polls each until the account
// owner approves it, the code runs out, or the owner stops the run.
#pragma once

#include <atomic>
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
};

class Linker {
 public:
  // `client` must outlive the linker. The callbacks run on the linking thread
  // (reopen() calls open_url on the caller's thread).
  Linker(Vextrel& client, std::string name, OpenUrlFn open_url, NotifyFn notify,
         LinkerOptions options = {});
  // Stops a run on a background thread and waits for it: a sleep under way is
  // cut short (with the default sleep) and no further request is sent; a
  // request already in flight is allowed to end. The run's finish step (and
  // its on_change) still runs before the destructor returns, so an owner
  // destroys its linker before what the callbacks use.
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
  bool active() const { return active_.load(); }
  int codes() const { return codes_.load(); }
  const std::string& name() const { return name_; }

  // Written by the owner from any thread. Setting `cancelled` ends the run at
  // its next loop test (a poll whose sleep has begun still goes out). The
  // owner resets `opened` to let the next code open the browser once more.
  std::atomic<bool> cancelled{false};
  std::atomic<bool> opened{false};

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::optional<DeviceRecord> run_claimed(bool open_browser);
  std::optional<DeviceRecord> request_codes(bool open_browser);
  std::optional<DeviceRecord> _poll(const Json& start);
  void _set(const std::optional<Json>& start);
  void finish();
  bool stopping() const { return cancelled.load() || closing_.load(); }
  void pause(double seconds);

  Vextrel& client_;
  const std::string name_;
  OpenUrlFn open_url_;
  NotifyFn notify_;
  std::function<void()> on_change_;
  std::function<void(const DeviceRecord&)> on_done_;
  SleepFn sleep_;
  ClockFn clock_;
  const int max_codes_;

  std::atomic<bool> active_{false};
  std::atomic<int> codes_{0};
  mutable std::mutex state_mutex_;  // code_ and url_
  std::optional<std::string> code_;
  std::optional<std::string> url_;

  std::atomic<bool> closing_{false};  // set once, by the destructor
  std::mutex sleep_mutex_;
  std::condition_variable sleep_cv_;

  std::mutex workers_mutex_;
  std::vector<Worker> workers_;
};

}  // namespace vextrel::desktop
