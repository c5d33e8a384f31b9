#include "vextrel_platform/processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace vextrel {
namespace {

// The processors of this program's affinity mask; nothing when it cannot be read. The mask
// is asked for at growing sizes, for machines of more processors than a cpu_set_t holds.
std::optional<int> affinity_processors() {
  for (int count = 1024; count <= (1 << 20); count *= 2) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (!set) return std::nullopt;
    const size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(0, size, set);
    const int found = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (rc == 0) return found > 0 ? std::optional<int>(found) : std::nullopt;
    if (error != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

int usable_processor_count() {
  int count = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (auto mask = affinity_processors()) count = std::min(count, *mask);
  std::ifstream in("/proc/self/cgroup");
  const std::string groups{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (auto quota = cgroup_processor_limit(groups, "/sys/fs/cgroup"))
    count = std::min(count, *quota);
  return std::max(1, count);
}

}  // namespace vextrel
