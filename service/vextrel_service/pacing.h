// Pacing: how much of the time the service's FFmpeg runs may go while OBS Studio renders on
// the same machine. Lowering the runs' CPU priority is not enough: their memory and cache
// traffic still slows OBS's rendering, which then misses frames. So the runs are paused and
// resumed in short cycles, and their share of each cycle follows what OBS reports of its
// own frames: halved when OBS falls behind, raised step by step while it keeps up. The runs
// never get less than a floor, so a Short made during hours of gaming still arrives.
//
// Pure decisions from readings and times in seconds; the reading of OBS and the pausing of
// the runs are elsewhere.
#pragma once

#include <optional>

namespace vextrel::service {

// What OBS reports of its frames (obs-websocket GetStats, and the frame rate of
// GetVideoSettings). The counts run up from OBS's start.
struct ObsFrameStats {
  double average_render_ms = 0;  // averageFrameRenderTime
  long long render_skipped = 0;  // renderSkippedFrames: frames missed because rendering lagged
  long long render_total = 0;    // renderTotalFrames
  long long output_skipped = 0;  // outputSkippedFrames: frames the encoders could not take
  long long output_total = 0;    // outputTotalFrames
  double frame_budget_ms = 0;    // the time one frame may take: 1000 / frames per second
};

struct PacingSettings {
  double period = 1.0;     // seconds of one cycle of running and pausing
  double min_share = 0.1;  // the least part of each cycle the runs get
  double step = 0.1;       // what a reading in which OBS kept up adds to the share
  // OBS is short of time when, in the frames since the last reading, it missed more frames
  // than it did with the runs paused (at least one more), or when its average render time is
  // both past this part of its budget and this much above its time with the runs paused.
  double busy_part = 0.85;
  double rise_ms = 2.0;
  // A reading older than this many seconds is not compared with the next one: the counts
  // between them say nothing of the runs' last stretch.
  double max_gap = 12.0;
};

class Pacer {
 public:
  explicit Pacer(PacingSettings settings = {});

  // A reading taken at `now`; `runs_went` tells whether any run went since the last one
  // (false: it shows OBS alone, and becomes the measure of "with the runs paused"). Nothing:
  // OBS cannot be asked, and the runs go at full speed as if there were no OBS.
  void observe(double now, const std::optional<ObsFrameStats>& stats, bool runs_went);

  // Whether the runs may go at `now`: the first share() of each cycle.
  bool may_run(double now) const;
  double share() const { return share_; }
  // Whether the last reading found OBS short of time.
  bool obs_short_of_time() const { return short_of_time_; }

 private:
  bool short_of_time(const ObsFrameStats& now, const ObsFrameStats& before) const;

  PacingSettings settings_;
  double share_ = 1.0;
  bool short_of_time_ = false;
  std::optional<ObsFrameStats> last_;
  double last_at_ = 0;
  // OBS alone: its average render time, and missed frames per rendered frame.
  std::optional<double> alone_render_ms_;
  std::optional<double> alone_miss_rate_;
};

}  // namespace vextrel::service
