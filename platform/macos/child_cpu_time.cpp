#include "posix/child_cpu_time.h"

#include <libproc.h>
#include <mach/mach_time.h>
#include <sys/resource.h>

namespace vextrel {

std::optional<double> child_cpu_seconds(pid_t pid) noexcept {
  // The child's own threads (children it waited for are not in it), in Mach time units.
  rusage_info_v2 info{};
  if (::proc_pid_rusage(pid, RUSAGE_INFO_V2, reinterpret_cast<rusage_info_t*>(&info)) != 0)
    return std::nullopt;
  mach_timebase_info_data_t base{};
  if (::mach_timebase_info(&base) != KERN_SUCCESS || base.denom == 0) return std::nullopt;
  const double units = static_cast<double>(info.ri_user_time + info.ri_system_time);
  return units * base.numer / base.denom / 1e9;
}

}  // namespace vextrel
