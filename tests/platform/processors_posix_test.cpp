// The processors a program may use, in a child started under taskset with one and two of this
// program's processors (Linux).
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vextrel_platform/process.h"
#include "vextrel_platform/processors.h"

namespace vextrel {
namespace {

TEST(UsableProcessorCount, FollowsTheAffinityMask) {
  if (!which("taskset")) GTEST_SKIP() << "taskset (util-linux) is not installed";
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &own)) cpus.push_back(cpu);
  if (cpus.size() < 2) GTEST_SKIP() << "this test needs two processors";
  // A control group's quota may allow fewer still.
  const int here = usable_processor_count();
  struct Case {
    std::string list;
    int count;
  } cases[] = {{std::to_string(cpus[0]), 1},
               {std::to_string(cpus[0]) + "," + std::to_string(cpus[1]), std::min(2, here)}};
  for (const auto& c : cases) {
    ProcessOptions options;
    options.timeout = 60;
    auto r = run_process({"taskset", "-c", c.list, VEXTREL_CHILD_HELPER, "processors"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(c.count)) << c.list;
  }
  EXPECT_LE(here, CPU_COUNT(&own));
}

}  // namespace
}  // namespace vextrel
