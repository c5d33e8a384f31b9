// How many processors this program may use, for deciding how much work to run at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vextrel {

// The processors this program may run on, at least 1. Never throws. Any thread.
//   Linux: the smallest of the processors in its affinity mask (sched_getaffinity, masks of
//     any size) and the CPU quota of its control group (cgroup_processor_limit over
//     /proc/self/cgroup and /sys/fs/cgroup), where one is set.
//   Windows: the processors in its affinity mask (GetProcessAffinityMask), which covers its
//     own processor group only: on a machine of more than 64 logical processors, those of the
//     other groups are not counted.
//   macOS: every processor (std::thread::hardware_concurrency); it has no affinity masks.
int usable_processor_count();

// The processors that the CPU quotas of the control groups of a process allow, rounded up
// and at least 1; nothing when no quota is set. `self_cgroup` is the text of the process's
// /proc/self/cgroup; `root` is where the control groups are mounted (/sys/fs/cgroup). The
// group and each of its ancestors up to `root` count, and the smallest quota wins:
//   cgroup v2 (the "0::PATH" line): cpu.max, "QUOTA PERIOD" in microseconds ("max PERIOD":
//     no quota);
//   cgroup v1 (a line whose controllers include "cpu"): cpu.cfs_quota_us over
//     cpu.cfs_period_us (a quota of -1: none), in the folder named after the controllers
//     ("cpu,cpuacct") or, failing that, "cpu".
// Files that are missing or cannot be read are skipped. Never throws.
std::optional<int> cgroup_processor_limit(std::string_view self_cgroup,
                                          const std::filesystem::path& root);

}  // namespace vextrel
