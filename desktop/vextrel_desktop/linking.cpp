#include "vextrel_desktop/linking.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "vextrel_client/http.h"
#include "vextrel_client/linking.h"
#include "vextrel_client/transfer.h"  // first_chars

namespace vextrel::desktop {

Linker::Linker(Vextrel& client, std::string name, OpenUrlFn open_url, NotifyFn notify,
               LinkerOptions options)
    : client_(client),
      name_(std::move(name)),
      open_url_(std::move(open_url)),
      notify_(std::move(notify)),
      on_change_(std::move(options.on_change)),
      on_done_(std::move(options.on_done)),
      sleep_(options.sleep ? std::move(options.sleep)
                           : SleepFn([this](double seconds) { pause(seconds); })),
      clock_(options.clock ? std::move(options.clock) : ClockFn(wall_clock)),
      max_codes_(options.max_codes) {}

Linker::~Linker() {
  cancelled = true;
  {
    std::lock_guard lock(sleep_mutex_);
    closing_ = true;
  }
  sleep_cv_.notify_all();
  join();
  // Only a linker destroyed from inside one of its own callbacks gets here
  // with a worker left: that thread cannot wait for itself.
  for (auto& worker : workers_) worker.thread.detach();
}

void Linker::pause(double seconds) {
  if (!(seconds > 0)) return;
  std::unique_lock lock(sleep_mutex_);
  sleep_cv_.wait_for(lock, std::chrono::duration<double>(std::min(seconds, 1e7)),
                     [this] { return closing_.load(); });
}

std::optional<std::string> Linker::code() const {
  std::lock_guard lock(state_mutex_);
  return code_;
}

std::optional<std::string> Linker::url() const {
  std::lock_guard lock(state_mutex_);
  return url_;
}

void Linker::_set(const std::optional<Json>& start) {
  {
    std::lock_guard lock(state_mutex_);
    code_ = start ? text_field(*start, "user_code") : std::nullopt;
    url_ = start ? text_field(*start, "verification_uri_complete") : std::nullopt;
  }
  if (on_change_) on_change_();
}

void Linker::reopen() {
  if (auto link = url()) open_url_(*link);
}

std::optional<DeviceRecord> Linker::run(bool open_browser) {
  active_ = true;
  cancelled = false;
  return run_claimed(open_browser);
}

std::optional<DeviceRecord> Linker::run_claimed(bool open_browser) {
  codes_ = 0;
  std::optional<DeviceRecord> record;
  try {
    record = request_codes(open_browser);
  } catch (...) {
    try {
      finish();
    } catch (...) {
      // The failure that ended the run is the one to report.
    }
    throw;
  }
  finish();
  return record;
}

void Linker::finish() {
  active_ = false;
  _set(std::nullopt);
}

std::optional<DeviceRecord> Linker::request_codes(bool open_browser) {
  while (!stopping() && codes_.load() < max_codes_) {
    const int made = codes_.load();
    // Whether this code is the one the browser opens at.
    const bool show = open_browser && !opened.load();
    Json start;
    try {
      start = client_.link_start(first_chars(name_, MAX_DEVICE_NAME));
      // Without its link the code cannot be shown in the browser: ask again.
      if (show && !text_field(start, "verification_uri_complete"))
        throw DecodeError("the service's link code has no verification_uri_complete");
    } catch (const std::exception&) {
      sleep_(std::min(60.0, 5.0 * static_cast<double>(1 << std::min(made, 4))));
      codes_ = made + 1;
      continue;
    }
    codes_ = made + 1;
    _set(start);
    if (show && !opened.exchange(true)) open_url_(*text_field(start, "verification_uri_complete"));
    if (auto record = _poll(start)) return record;
  }
  return std::nullopt;
}

std::optional<DeviceRecord> Linker::_poll(const Json& start) {
  const double base = poll_interval(start);
  double interval = base;
  const double deadline = clock_() + whole_seconds(start, "expires_in", 900) - 5;
  const auto it = start.find("device_code");
  const bool has_device_code = it != start.end() && !it->is_null();

  while (!stopping() && clock_() < deadline) {
    sleep_(interval);
    if (closing_) break;
    Json answer;
    try {
      if (!has_device_code) throw DecodeError("the service's link code has no device_code");
      answer = client_._req("POST", "/api/device/poll", Json{{"device_code", *it}}, false);
      check_device_record(answer);
    } catch (const NetworkError&) {
      interval = std::min(60.0, interval * 2);
      continue;
    } catch (const ApiError& e) {
      // The answer's error value decides before its status does.
      const std::string error = e.error_value();
      if (error == "authorization_pending") {
        interval = base;
        continue;
      }
      if (error == "slow_down") {
        interval = std::min(60.0, interval + 5);
        continue;
      }
      if (error == "expired_token" || error == "access_denied") return std::nullopt;
      if (e.status() == 429 || e.status() >= 500) {
        interval = std::min(60.0, interval * 2);
        continue;
      }
      return std::nullopt;
    } catch (const std::exception&) {
      // No error value and no status (an answer that is not JSON or not a
      // device record): this code is of no further use.
      return std::nullopt;
    }
    client_.store().save(answer);
    notify_("You're connected as @" + login_of(answer) + ". Press your hotkey to clip!");
    if (on_done_) on_done_(answer);
    return answer;
  }
  return std::nullopt;
}

std::optional<std::thread::id> Linker::start_background(bool open_browser) {
  bool idle = false;
  if (!active_.compare_exchange_strong(idle, true)) {
    reopen();
    return std::nullopt;
  }
  cancelled = false;
  std::lock_guard lock(workers_mutex_);
  // Runs that have ended are past their last step: joining them is immediate.
  std::erase_if(workers_, [](Worker& worker) {
    if (!worker.done->load()) return false;
    worker.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([this, open_browser, done] {
      auto report = [this](const std::string& what) {
        try {
          notify_("Sign-in failed: " + what);
        } catch (...) {
        }
      };
      try {
        run_claimed(open_browser);
      } catch (const std::exception& e) {
        report(e.what());
      } catch (...) {
        report("unknown error");
      }
      done->store(true);
    });
    const auto id = thread.get_id();
    workers_.push_back({std::move(thread), std::move(done)});
    return id;
  } catch (...) {
    active_ = false;
    throw;
  }
}

void Linker::join() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers.swap(workers_);
  }
  std::vector<Worker> own;
  for (auto& worker : workers) {
    if (worker.thread.get_id() == std::this_thread::get_id())
      own.push_back(std::move(worker));  // called from a run's own callback
    else
      worker.thread.join();
  }
  if (!own.empty()) {
    std::lock_guard lock(workers_mutex_);
    for (auto& worker : own) workers_.push_back(std::move(worker));
  }
}

}  // namespace vextrel::desktop
