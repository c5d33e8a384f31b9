#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "support/program.h"
#include "support/wait.h"
#include "vextrel_service/pacing.h"
#include "vextrel_service/run_pacing.h"

namespace vextrel::service {
namespace {

constexpr double BUDGET = 1000.0 / 30;

// OBS's running counts, moved on by one second of 30 fps at a time.
struct Obs {
  ObsFrameStats stats{20.0, 0, 0, 0, 0, BUDGET};
  ObsFrameStats second(double render_ms, long long missed = 0, long long encoder_missed = 0) {
    stats.average_render_ms = render_ms;
    stats.render_total += 30;
    stats.render_skipped += missed;
    stats.output_total += 30;
    stats.output_skipped += encoder_missed;
    return stats;
  }
};

// The share of one cycle in which may_run says yes, sampled every 10 ms.
double running_part(const Pacer& p, double cycle_start) {
  int yes = 0;
  for (int i = 0; i < 100; ++i) yes += p.may_run(cycle_start + i * 0.01) ? 1 : 0;
  return yes / 100.0;
}

TEST(Pacer, WithoutOBSTheRunsGoAtFullSpeed) {
  Pacer p;
  EXPECT_TRUE(p.may_run(0.5));
  Obs obs;
  p.observe(0, obs.second(20), false);
  p.observe(1, obs.second(20, 10), true);
  EXPECT_LT(p.share(), 1.0);
  p.observe(2, std::nullopt, true);  // OBS went away
  EXPECT_EQ(p.share(), 1.0);
  EXPECT_DOUBLE_EQ(running_part(p, 3), 1.0);
}

TEST(Pacer, MissedFramesHalveTheShareDownToTheFloorAndKeepingUpRaisesItStepByStep) {
  Pacer p;  // period 1 s, floor 0.1, step 0.1
  Obs obs;
  p.observe(0, obs.second(20), false);
  const double halved[] = {0.5, 0.25, 0.125, 0.1, 0.1};
  double t = 1;
  for (double want : halved) {
    p.observe(t++, obs.second(25, 3), true);
    EXPECT_TRUE(p.obs_short_of_time());
    EXPECT_DOUBLE_EQ(p.share(), want);
  }
  EXPECT_NEAR(running_part(p, 100), 0.1, 0.011);
  for (int i = 0; i < 3; ++i) p.observe(t++, obs.second(21), true);
  EXPECT_FALSE(p.obs_short_of_time());
  EXPECT_NEAR(p.share(), 0.4, 1e-9);
  EXPECT_NEAR(running_part(p, 200), 0.4, 0.011);
  for (int i = 0; i < 10; ++i) p.observe(t++, obs.second(21), true);
  EXPECT_EQ(p.share(), 1.0);
}

// A scene that is heavy before any run starts: what OBS does alone is the measure.
TEST(Pacer, WhatOBSMissesAndTakesAloneIsNotCountedAgainstTheRuns) {
  struct Case {
    const char* what;
    double render_ms;
    long long missed;
    long long encoder_missed;
    bool short_of_time;
  };
  const Case cases[] = {
      {"as alone", 31.0, 2, 0, false},
      {"one frame more than alone", 31.0, 3, 0, true},
      {"a little slower, within the rise", 32.5, 2, 0, false},
      {"past the budget's part and the rise", 33.5, 2, 0, true},
      {"an encoder-lag skip", 31.0, 2, 1, true},
  };
  for (const Case& c : cases) {
    Pacer p;
    Obs obs;
    p.observe(0, obs.second(31.0), false);
    p.observe(1, obs.second(31.0, 2), false);  // alone it misses 2 of 30
    p.observe(2, obs.second(31.0, 2), false);
    p.observe(3, obs.second(c.render_ms, c.missed, c.encoder_missed), true);
    EXPECT_EQ(p.obs_short_of_time(), c.short_of_time) << c.what;
    EXPECT_EQ(p.share(), c.short_of_time ? 0.5 : 1.0) << c.what;
  }
}

TEST(Pacer, ReadingsThatCannotBeComparedChangeNothing) {
  Obs obs;
  {
    Pacer p;  // a reading after a long gap: the missed frames may be from before the runs
    p.observe(0, obs.second(20), false);
    p.observe(30, obs.second(20, 30), true);
    EXPECT_EQ(p.share(), 1.0);
    p.observe(31, obs.second(20, 3), true);  // the next one counts
    EXPECT_EQ(p.share(), 0.5);
  }
  {
    Pacer p;  // OBS started again: its counts went back
    p.observe(0, obs.second(20, 5), false);
    Obs restarted;
    p.observe(1, restarted.second(20, 1), true);
    EXPECT_EQ(p.share(), 1.0);
  }
}

// The readings know whether runs went since the last one: a stretch without runs is OBS
// alone, one with a run (even one that already ended) counts against the runs.
TEST(RunPacing, ReadingsTellOBSAloneFromOBSBesideTheRuns) {
  Obs obs;
  long long missed_per_second = 0;
  double now = 0;
  RunPacingSettings settings;
  settings.clock = [&] { return now; };
  RunPacing pacing([&]() -> std::optional<ObsFrameStats> { return obs.second(20, missed_per_second); },
                   settings);
  pacing.tick();
  now = 1;
  missed_per_second = 2;  // OBS alone misses a few: not the runs' doing
  pacing.tick();
  EXPECT_EQ(pacing.share(), 1.0);
  {
    RunPacing::Run run(pacing);
    now = 2;
    pacing.tick();
    EXPECT_EQ(pacing.share(), 1.0);  // as many as alone
    missed_per_second = 5;
  }
  now = 3;
  pacing.tick();  // the run ended, but went since the last reading
  EXPECT_EQ(pacing.share(), 0.5);
  EXPECT_TRUE(pacing.may_run());  // the first half of the cycle at 3.0
  now = 3.6;
  EXPECT_FALSE(pacing.may_run());
  now = 4;
  pacing.tick();  // no run since: OBS alone, the share stays
  EXPECT_EQ(pacing.share(), 0.5);
}

TEST(RunPacing, ItsThreadReadsUntilItEnds) {
  std::atomic<int> reads = 0;
  RunPacingSettings settings;
  settings.pacer.period = 0.01;
  settings.idle_interval = 0.01;
  {
    RunPacing pacing([&]() -> std::optional<ObsFrameStats> {
      ++reads;
      return std::nullopt;
    }, settings);
    pacing.start();
    EXPECT_TRUE(testing::wait_until(std::chrono::seconds(10), [&] { return reads >= 3; }));
    EXPECT_TRUE(pacing.may_run());  // no OBS to ask: the runs go
  }
  const int after = reads;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reads, after);
}

}  // namespace
}  // namespace vextrel::service
