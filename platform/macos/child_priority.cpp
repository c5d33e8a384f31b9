// Not built here (no macOS toolchain); kept beside the Linux implementation.
#include "posix/child_priority.h"

#include <sys/resource.h>

namespace vextrel {

void lower_child_priority() noexcept {
  // Single system calls, safe between fork and exec. The nice value and a process-wide I/O
  // policy stay with the program across exec and pass on to what it starts.
  (void)::setpriority(PRIO_PROCESS, 0, 19);
  (void)::setiopolicy_np(IOPOL_TYPE_DISK, IOPOL_SCOPE_PROCESS, IOPOL_THROTTLE);
}

}  // namespace vextrel
