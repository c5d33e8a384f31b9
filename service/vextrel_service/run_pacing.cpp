#include "vextrel_service/run_pacing.h"

#include <chrono>

namespace vextrel::service {
namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RunPacing::RunPacing(ReadFn read, RunPacingSettings settings)
    : read_(std::move(read)), settings_(std::move(settings)), pacer_(settings_.pacer) {
  if (!settings_.clock) settings_.clock = steady_seconds;
}

RunPacing::~RunPacing() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RunPacing::start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
}

void RunPacing::tick() {
  // OBS is asked without the lock held: a slow answer never holds up may_run().
  const auto stats = read_ ? read_() : std::nullopt;
  std::lock_guard lock(mutex_);
  pacer_.observe(settings_.clock(), stats, went_);
  went_ = running_ > 0;
}

void RunPacing::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    tick();
    lock.lock();
    const double interval = running_ > 0 ? settings_.pacer.period : settings_.idle_interval;
    // A run that starts while the thread waits out an idle interval wakes it: the first
    // reading with runs going comes one period after they started.
    const bool idle = running_ == 0;
    wake_.wait_for(lock, std::chrono::duration<double>(interval),
                   [&] { return stopping_ || (idle && running_ > 0); });
    if (!stopping_ && idle && running_ > 0)
      wake_.wait_for(lock, std::chrono::duration<double>(settings_.pacer.period),
                     [&] { return stopping_; });
  }
}

RunPacing::Run::Run(RunPacing& pacing) : pacing_(pacing) {
  {
    std::lock_guard lock(pacing_.mutex_);
    ++pacing_.running_;
    pacing_.went_ = true;
  }
  pacing_.wake_.notify_all();
}

RunPacing::Run::~Run() {
  std::lock_guard lock(pacing_.mutex_);
  --pacing_.running_;
}

bool RunPacing::may_run() const {
  std::lock_guard lock(mutex_);
  return pacer_.may_run(settings_.clock());
}

double RunPacing::share() const {
  std::lock_guard lock(mutex_);
  return pacer_.share();
}

}  // namespace vextrel::service
