#include "vextrel_desktop/linking.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "vextrel_client/http.h"
#include "vextrel_client/linking.h"
#include "vextrel_client/unicode.h"  // first_chars
#include "vextrel_desktop/unreachable.h"

namespace vextrel::desktop {
namespace {

// A client of the linker's own for the owner's service and device record store.
Vextrel::Options own_client_options(const Vextrel& client) {
  Vextrel::Options options;
  options.api = client.api();
  options.store = client.shared_store();
  options.root = client.root();
  options.source = client.source();
  options.log = [](const std::string&) {};  // linking writes no log lines
  return options;
}

}  // namespace

// Everything a run uses. Runs on background threads share it with the
// linker, so it outlives the linker for as long as such a run goes on.
struct Linker::State {
  State(const Vextrel& owner_client, std::string n, OpenUrlFn open, NotifyFn note,
        LinkerOptions options)
      : client(own_client_options(owner_client)),
        name(std::move(n)),
        open_url(std::move(open)),
        notify(std::move(note)),
        on_change(std::move(options.on_change)),
        on_done(std::move(options.on_done)),
        on_unreachable(options.on_unreachable ? std::move(options.on_unreachable) : notify),
        sleep(std::move(options.sleep)),
        clock(options.clock ? std::move(options.clock) : ClockFn(wall_clock)),
        max_codes(options.max_codes) {}

  Vextrel client;
  const std::string name;
  OpenUrlFn open_url;
  NotifyFn notify;
  std::function<void()> on_change;
  std::function<void(const DeviceRecord&)> on_done;
  NotifyFn on_unreachable;
  SleepFn sleep;  // the owner's; empty: pause()
  ClockFn clock;
  const int max_codes;

  std::atomic<bool> cancelled{false};
  std::atomic<bool> opened{false};
  std::atomic<bool> active{false};
  std::atomic<int> codes{0};
  mutable std::mutex state_mutex;  // code and url
  std::optional<std::string> code;
  std::optional<std::string> url;

  std::atomic<bool> closing{false};  // set once, by the linker's destructor
  std::mutex sleep_mutex;
  std::condition_variable sleep_cv;

  // Held while anything of the owner's runs (callbacks, an injected sleep or
  // clock). The destructor sets `gone` under it: from then on none runs.
  std::recursive_mutex owner_mutex;
  bool gone = false;

  // Runs `f` unless the owner is gone; false when it was skipped.
  template <typename F>
  bool with_owner(F&& f) {
    std::lock_guard lock(owner_mutex);
    if (gone) return false;
    f();
    return true;
  }

  bool stopping() const { return cancelled.load() || closing.load(); }

  void pause(double seconds) {
    if (!(seconds > 0)) return;
    std::unique_lock lock(sleep_mutex);
    sleep_cv.wait_for(lock, std::chrono::duration<double>(std::min(seconds, 1e7)),
                      [this] { return closing.load(); });
  }

  void wait(double seconds) {
    if (!sleep) {
      pause(seconds);
      return;
    }
    with_owner([&] { sleep(seconds); });
  }

  double now() {
    double value = 0;
    // Without its owner the run is ending: a time far ahead ends every wait.
    if (!with_owner([&] { value = clock(); })) return 1e300;
    return value;
  }

  void set(const std::optional<Json>& start) {
    {
      std::lock_guard lock(state_mutex);
      code = start ? text_field(*start, "user_code") : std::nullopt;
      url = start ? text_field(*start, "verification_uri_complete") : std::nullopt;
    }
    with_owner([&] {
      if (on_change) on_change();
    });
  }

  void finish() {
    active = false;
    set(std::nullopt);
  }

  std::optional<DeviceRecord> run_claimed(bool open_browser) {
    codes = 0;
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

  std::optional<DeviceRecord> request_codes(bool open_browser) {
    bool told_unreachable = false;  // the user hears of it once per run, not on each retry
    while (!stopping() && codes.load() < max_codes) {
      const int made = codes.load();
      // Whether this code is the one the browser opens at.
      const bool show = open_browser && !opened.load();
      auto back_off = [&] {
        wait(std::min(60.0, 5.0 * static_cast<double>(1 << std::min(made, 4))));
        codes = made + 1;
      };
      Json start;
      try {
        start = client.link_start(first_chars(name, MAX_DEVICE_NAME));
        // Without its link the code cannot be shown in the browser: ask again.
        if (show && !text_field(start, "verification_uri_complete"))
          throw DecodeError("the service's link code has no verification_uri_complete");
      } catch (const NetworkError&) {
        if (!std::exchange(told_unreachable, true))
          with_owner([&] { on_unreachable(unreachable_notice(client.api())); });
        back_off();
        continue;
      } catch (const std::exception&) {
        back_off();
        continue;
      }
      codes = made + 1;
      set(start);
      if (show && !opened.exchange(true)) {
        with_owner([&] { open_url(*text_field(start, "verification_uri_complete")); });
      }
      if (auto record = poll(start)) return record;
    }
    return std::nullopt;
  }

  std::optional<DeviceRecord> poll(const Json& start) {
    const double base = poll_interval(start);
    double interval = base;
    const double deadline = now() + whole_seconds(start, "expires_in", 900) - 5;
    const auto it = start.find("device_code");
    const bool has_device_code = it != start.end() && !it->is_null();
    bool waited = false;

    while (!stopping() && now() < deadline) {
      wait(interval);
      waited = true;
      if (closing) break;
      DeviceRecord answer;
      try {
        if (!has_device_code) throw DecodeError("the service's link code has no device_code");
        answer = client.link_poll(*it);
      } catch (const NetworkError&) {
        interval = std::min(60.0, interval * 2);
        continue;
      } catch (const ApiError& e) {
        switch (classify_poll_refusal(e)) {
          case PollRefusal::pending:
            interval = base;
            continue;
          case PollRefusal::slow_down:
            interval = std::min(60.0, interval + 5);
            continue;
          case PollRefusal::try_later:
            interval = std::min(60.0, interval * 2);
            continue;
          case PollRefusal::code_dead:
          case PollRefusal::other:
            return std::nullopt;
        }
      } catch (const std::exception&) {
        // No error value and no status (an answer that is not JSON or not a
        // device record): this code is of no further use.
        return std::nullopt;
      }
      client.store().save(answer);
      with_owner([&] {
        notify("You're connected as @" + login_of(answer) + ". Press your hotkey to clip!");
        if (on_done) on_done(answer);
      });
      return answer;
    }
    // A code that was dead on arrival (it expires within 5 s) still holds the
    // next start request back by one interval: no burst of start requests.
    if (!waited && !stopping()) wait(base);
    return std::nullopt;
  }
};

Linker::Linker(Vextrel& client, std::string name, OpenUrlFn open_url, NotifyFn notify,
               LinkerOptions options)
    : s_(std::make_shared<State>(client, std::move(name), std::move(open_url), std::move(notify),
                                 std::move(options))),
      cancelled(s_->cancelled),
      opened(s_->opened) {}

Linker::~Linker() {
  s_->cancelled = true;
  {
    std::lock_guard lock(s_->sleep_mutex);
    s_->closing = true;
  }
  s_->sleep_cv.notify_all();

  std::vector<Worker> workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers.swap(workers_);
  }
  // A run that was only waiting ends at once; one inside a request gets a
  // moment, then is left to end on its own.
  const auto until = std::chrono::steady_clock::now() + LINKER_EXIT_GRACE;
  for (auto& worker : workers) {
    if (worker.thread.get_id() == std::this_thread::get_id()) continue;  // our own callback
    while (!worker.done->load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard lock(s_->owner_mutex);  // waits for a callback under way
    s_->gone = true;
  }
  for (auto& worker : workers) {
    if (worker.done->load() && worker.thread.get_id() != std::this_thread::get_id())
      worker.thread.join();
    else
      worker.thread.detach();
  }
}

std::optional<std::string> Linker::code() const {
  std::lock_guard lock(s_->state_mutex);
  return s_->code;
}

std::optional<std::string> Linker::url() const {
  std::lock_guard lock(s_->state_mutex);
  return s_->url;
}

bool Linker::active() const {
  return s_->active.load();
}

int Linker::codes() const {
  return s_->codes.load();
}

const std::string& Linker::name() const {
  return s_->name;
}

void Linker::reopen() {
  if (auto link = url()) s_->open_url(*link);
}

std::optional<DeviceRecord> Linker::run(bool open_browser) {
  s_->active = true;
  s_->cancelled = false;
  return s_->run_claimed(open_browser);
}

std::optional<std::thread::id> Linker::start_background(bool open_browser) {
  bool idle = false;
  if (!s_->active.compare_exchange_strong(idle, true)) {
    reopen();
    return std::nullopt;
  }
  s_->cancelled = false;
  std::lock_guard lock(workers_mutex_);
  // Runs that have ended are past their last step: joining them is immediate.
  std::erase_if(workers_, [](Worker& worker) {
    if (!worker.done->load()) return false;
    worker.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // The thread holds the state, never the linker: it may outlive it.
    std::thread thread([state = s_, open_browser, done] {
      auto report = [&state](const std::string& what) {
        try {
          state->with_owner([&] { state->notify("Sign-in failed: " + what); });
        } catch (...) {
        }
      };
      try {
        state->run_claimed(open_browser);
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
    s_->active = false;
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
