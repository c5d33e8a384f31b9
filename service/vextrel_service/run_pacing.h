// The pacing of the service's FFmpeg runs while OBS Studio renders on this machine: OBS's
// frame stats read at regular times, a Pacer that turns them into when the runs may go, and
// the runs telling it when they go. The runs themselves are paused and resumed by the
// process layer (ProcessOptions::may_run), which asks may_run() as they go.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "vextrel_service/pacing.h"

namespace vextrel::service {

struct RunPacingSettings {
  PacingSettings pacer;
  // Seconds between readings while no run goes: readings of OBS alone, the measure the runs
  // are held to.
  double idle_interval = 5;
  std::function<double()> clock;  // seconds; default: a steady clock
};

class RunPacing {
 public:
  using ReadFn = std::function<std::optional<ObsFrameStats>()>;

  // `read` gives OBS's stats now, or nothing when OBS cannot be asked (then the runs go
  // unpaced). Nothing is read before start() or tick().
  explicit RunPacing(ReadFn read, RunPacingSettings settings = {});
  ~RunPacing();  // stops the reading thread
  RunPacing(const RunPacing&) = delete;
  RunPacing& operator=(const RunPacing&) = delete;

  // Reads on a thread of its own: every pacing period while a run goes, every idle interval
  // otherwise.
  void start();
  // One reading now (what the thread does each time).
  void tick();

  // Held by a run for as long as it goes.
  class Run {
   public:
    explicit Run(RunPacing& pacing);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

   private:
    RunPacing& pacing_;
  };

  // Whether the runs may go now. Safe from any thread.
  bool may_run() const;
  double share() const;

 private:
  void loop();

  ReadFn read_;
  RunPacingSettings settings_;
  Pacer pacer_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  int running_ = 0;        // runs that go now
  bool went_ = false;      // a run went since the last reading
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vextrel::service
