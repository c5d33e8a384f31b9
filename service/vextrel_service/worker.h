// The processing queue: one background thread that formats the queued clips
// one after another, oldest first. The queue is the clips table itself, so
// clips that were queued or being processed when the service stopped are
// taken up again after it starts. A clip whose encode lock someone else holds
// (an FFmpeg run that outlived an earlier service process) waits until it is
// free. Once an hour, and at its start, the thread removes the files of clips
// that ended more than `keep_days` days ago.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "vextrel_service/catalog.h"
#include "vextrel_service/device_flow.h"
#include "vextrel_service/formatter.h"
#include "vextrel_service/housekeeping.h"
#include "vextrel_service/store.h"

namespace vextrel::service {

class Worker {
 public:
  Worker(Store& store, const Formatter& formatter, const FontCatalog& fonts,
         std::filesystem::path clips_dir, Clock clock, LogSink log, double keep_days = 0);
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
  void process(const Clip& clip, int lock_fd);
  // Formats queued clips until none is left that can be taken; true when some
  // wait for their lock.
  bool process_queue();

  Store& store_;
  const Formatter& formatter_;
  const FontCatalog& fonts_;
  std::filesystem::path clips_dir_;
  Clock clock_;
  LogSink log_;
  double keep_days_;
  std::set<std::string> told_locked_;  // clips whose wait for their lock was logged

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_changed_;
  bool work_ = true;  // something may be queued
  bool idle_ = false;
  std::atomic<bool> stop_{false};
};

}  // namespace vextrel::service
