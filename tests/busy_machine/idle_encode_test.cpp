// An FFmpeg encode at low priority on a machine whose every processor is kept busy at normal
// priority (a game): it gets almost nothing while they run, which must not use up its time
// limit, and it finishes once they stop.
#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "vextrel_platform/process.h"

namespace vextrel {
namespace {

using testing::TempDir;

TEST(BusyMachine, AnIdleEncodeIsNotEndedByItsLimitAndFinishesOnceTheProcessorsAreFree) {
  const auto ffmpeg = which("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  // Busy loops at normal priority, two for each processor this test may run on (with one
  // each, the scheduler's balancing leaves a processor free now and then, and the idle class
  // takes those moments), for six seconds; they inherit its affinity. They run in this
  // program's session: where the system groups processes by session for scheduling
  // (autogroups), the idle class only yields to the processes of its own group.
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  std::atomic<bool> finished{false};
  bool running_at_release = false;
  std::thread loops([&, count = 2 * CPU_COUNT(&own)] {
    std::vector<std::thread> each;
    for (int i = 0; i < count; ++i)
      each.emplace_back([] {
        ProcessOptions busy;
        busy.timeout = 6;
        run_process({"/bin/sh", "-c", "while :; do :; done"}, busy);
      });
    for (auto& t : each) t.join();
    running_at_release = !finished;
  });

  // About half a second of one processor when it has one to itself: far below its limit of
  // two seconds of processor time, far above what the idle class gets beside the loops.
  ProcessOptions options;
  options.low_priority = true;
  set_run_limits(options, 2, 120);
  const auto out = dir / "out.mp4";
  ProcessResult r;
  try {
    r = run_process({*ffmpeg,
                     "-nostdin",
                     "-hide_banner",
                     "-v",
                     "error",
                     "-y",
                     "-f",
                     "lavfi",
                     "-i",
                     "testsrc2=size=640x360:rate=30",
                     "-t",
                     "4",
                     "-c:v",
                     "libx264",
                     "-preset",
                     "fast",
                     "-threads",
                     "1",
                     "-filter_threads",
                     "1",
                     "-f",
                     "mp4",
                     out.string()},
                    options);
  } catch (...) {
    finished = true;
    loops.join();
    throw;
  }
  finished = true;
  loops.join();

  EXPECT_TRUE(running_at_release) << "the encode was not held back by the busy processors";
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GT(std::filesystem::file_size(out), 0u);
}

}  // namespace
}  // namespace vextrel
