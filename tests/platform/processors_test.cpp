// The processors a control group's CPU quota allows, over small control group trees made in a
// temporary folder the way the kernel lays them out.
#include "vextrel_platform/processors.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace vextrel {
namespace {

using testing::TempDir;

// Lays out cgroup trees in temporary folders and checks the processor limit read from them, then
// checks the real machine's count against simple bounds. A table row supplies the text of a
// self-cgroup file, the quota files to create and the expected limit. The loop writes those files
// under a fresh root and passes both to cgroup_processor_limit. Quota divided by period is rounded
// up, and the lowest result along the path wins: 800000/100000 gives 8, its parent's 300000/100000
// gives 3, so the limit is 3.
TEST(CgroupProcessorLimit, TheSmallestQuotaOfTheGroupAndItsAncestorsRoundedUp) {
  struct Case {
    const char* what;
    std::string self_cgroup;
    std::vector<std::pair<std::string, std::string>> files;  // under the root
    // nullopt stands for no limit and compares unequal to any number, so a row without a quota
    // fails if a count comes back.
    std::optional<int> limit;
  } cases[] = {
      {"v2 without a quota",
       "0::/user.slice/app.scope\n",
       {{"user.slice/app.scope/cpu.max", "max 100000\n"}, {"user.slice/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 quota of 2", "0::/app\n", {{"app/cpu.max", "200000 100000\n"}}, 2},
      {"v2 quota of 1.5 rounds up", "0::/app\n", {{"app/cpu.max", "150000 100000\n"}}, 2},
      {"v2 quota of a tenth is still one", "0::/app\n", {{"app/cpu.max", "10000 100000\n"}}, 1},
      {"v2 parent lower than the group",
       "0::/a/b/c\n",
       {{"a/b/c/cpu.max", "max 100000\n"},
        {"a/b/cpu.max", "800000 100000\n"},
        {"a/cpu.max", "300000 100000\n"}},
       3},
      {"v2 in the root group (a container's namespace)",
       "0::/\n",
       {{"cpu.max", "400000 100000\n"}},
       4},
      {"v2 group without the cpu controller's files", "0::/app\n", {}, std::nullopt},
      {"v1 cpu,cpuacct",
       "4:memory:/x\n2:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n",
       {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n"},
        {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 without a quota",
       "2:cpu,cpuacct:/\n",
       {{"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 mounted as cpu, parent lower",
       "3:cpu:/a/b\n",
       {{"cpu/a/b/cpu.cfs_quota_us", "-1\n"},
        {"cpu/a/b/cpu.cfs_period_us", "100000\n"},
        {"cpu/a/cpu.cfs_quota_us", "100000\n"},
        {"cpu/a/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1 and v2 both, the smaller counts",
       "1:cpu:/g\n0::/g\n",
       {{"cpu/g/cpu.cfs_quota_us", "600000\n"},
        {"cpu/g/cpu.cfs_period_us", "100000\n"},
        {"g/cpu.max", "200000 100000\n"}},
       2},
      {"lines that are not groups and files that make no sense",
       "garbage\n0::/app\n",
       {{"app/cpu.max", "nonsense\n"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A new root for each row keeps one row's quota files from lowering the limit of the next.
    TempDir root;
    for (const auto& [file, text] : c.files) {
      std::filesystem::create_directories((root / file).parent_path());
      testing::write_file(root / file, text);
    }
    EXPECT_EQ(cgroup_processor_limit(c.self_cgroup, root.path()), c.limit) << c.what;
  }
}

TEST(UsableProcessorCount, AtLeastOneAndNoMoreThanTheMachineHas) {
  const int count = usable_processor_count();
  EXPECT_GE(count, 1);
  // hardware_concurrency may return 0 when the number is unknown, so the upper bound is checked
  // only for a positive value.
  const unsigned machine = std::thread::hardware_concurrency();
  if (machine > 0) {
    EXPECT_LE(count, static_cast<int>(machine));
  }
}

}  // namespace
}  // namespace vextrel
