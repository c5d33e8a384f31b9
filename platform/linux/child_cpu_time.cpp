#include "posix/child_cpu_time.h"

#include <time.h>

namespace vextrel {

std::optional<double> child_cpu_seconds(pid_t pid) noexcept {
  // The process's CPU-time clock, named by its id as this process sees it: unlike
  // /proc/<pid>/stat, right also when this program runs in a PID namespace of its own under a
  // /proc of the outer one.
  clockid_t clock = 0;
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0)
    return std::nullopt;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

}  // namespace vextrel
