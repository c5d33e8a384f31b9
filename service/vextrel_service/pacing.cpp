/*
 * Turns successive OBS readings into the share of each cycle in which the runs may go. Readings
 * taken without runs update the baselines for OBS alone, and readings taken with runs are judged
 * against those baselines and move the share. observe() needs times from the same clock as
 * may_run(), which only looks at the share and the phase of the cycle.
 */
#include "vextrel_service/pacing.h"

#include <algorithm>
#include <cmath>

namespace vextrel::service {

Pacer::Pacer(PacingSettings settings) : settings_(settings) {
  settings_.min_share = std::clamp(settings_.min_share, 0.01, 1.0);
  // Written as a negation so that NaN is replaced too; may_run() divides by the period.
  if (!(settings_.period > 0)) settings_.period = 1.0;
}

bool Pacer::short_of_time(const ObsFrameStats& now, const ObsFrameStats& before) const {
  const long long frames = now.render_total - before.render_total;
  const long long missed = now.render_skipped - before.render_skipped;
  // With a rate of 0.01 alone and 300 new frames, 0.01 * 300 + 1 = 4 missed frames are needed.
  if (missed >= 1 && static_cast<double>(missed) >=
                          alone_miss_rate_.value_or(0) * static_cast<double>(frames) + 1)
    return true;
  if (now.output_skipped > before.output_skipped) return true;
  // With a 16.67 ms budget the first limit is about 14.17 ms; if OBS alone takes 13 ms, the
  // average must also pass 15 ms.
  return now.frame_budget_ms > 0 &&
         now.average_render_ms > settings_.busy_part * now.frame_budget_ms &&
         now.average_render_ms > alone_render_ms_.value_or(0) + settings_.rise_ms;
}

void Pacer::observe(double now, const std::optional<ObsFrameStats>& stats, bool runs_went) {
  if (!stats) {
    // Nothing to go by: the runs go as they would without OBS.
    share_ = 1.0;
    short_of_time_ = false;
    last_.reset();
    return;
  }
  // Counts that went back belong to an OBS that started again: nothing to compare.
  const bool comparable = last_ && now - last_at_ <= settings_.max_gap &&
                          stats->render_total >= last_->render_total &&
                          stats->render_skipped >= last_->render_skipped &&
                          stats->output_skipped >= last_->output_skipped;
  if (!runs_went) {
    alone_render_ms_ = alone_render_ms_ ? (*alone_render_ms_ + stats->average_render_ms) / 2
                                        : stats->average_render_ms;
    // The total must have grown, or the rate would divide by zero.
    if (comparable && stats->render_total > last_->render_total) {
      const double rate = static_cast<double>(stats->render_skipped - last_->render_skipped) /
                          static_cast<double>(stats->render_total - last_->render_total);
      alone_miss_rate_ = alone_miss_rate_ ? (*alone_miss_rate_ + rate) / 2 : rate;
    }
    short_of_time_ = false;
  } else if (comparable) {
    short_of_time_ = short_of_time(*stats, *last_);
    // Repeated shortage takes the share from 1.0 to 0.5, 0.25, 0.125 and then the 0.1 floor;
    // recovery adds one step per reading.
    share_ = short_of_time_ ? std::max(settings_.min_share, share_ / 2)
                            : std::min(1.0, share_ + settings_.step);
  }
  last_ = stats;
  last_at_ = now;
}

bool Pacer::may_run(double now) const {
  if (share_ >= 1.0) return true;
  const double phase = std::fmod(now, settings_.period);
  // fmod keeps the sign of its first argument, so a negative phase is moved up by one period. With
  // a share of 0.25 and a period of 1, time 12.1 may run and 12.6 may not.
  return (phase < 0 ? phase + settings_.period : phase) < share_ * settings_.period;
}

}  // namespace vextrel::service
