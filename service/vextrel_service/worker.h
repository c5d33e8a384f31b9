// The processing queue: one background thread that formats the queued clips
// one after another, oldest first. The queue is the clips table itself, so
// clips that were queued or being processed when the service stopped are
// taken up again after it starts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "vextrel_service/catalog.h"
#include "vextrel_service/device_flow.h"
#include "vextrel_service/formatter.h"
#include "vextrel_service/store.h"

namespace vextrel::service {

using LogSink = std::function<void(const std::string&)>;

class Worker {
 public:
  Worker(Store& store, const Formatter& formatter, const FontCatalog& fonts,
         std::filesystem::path clips_dir, Clock clock, LogSink log);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void start();
  // Ends the thread. A clip being formatted is finished when its current part
  // is done; when parts are left, it stays "processing" and is done after the
  // next start.
  void stop();
  // Tells the thread that a clip was queued.
  void notify();
  // Waits until nothing is queued or processing; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  void run();
  void process(const Clip& clip);

  Store& store_;
  const Formatter& formatter_;
  const FontCatalog& fonts_;
  std::filesystem::path clips_dir_;
  Clock clock_;
  LogSink log_;

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_changed_;
  bool work_ = true;  // something may be queued
  bool idle_ = false;
  std::atomic<bool> stop_{false};
};

}  // namespace vextrel::service
