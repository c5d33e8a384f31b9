#include "posix/child_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vextrel {
namespace {

// From the kernel's ioprio interface (not every libc declares it).
constexpr int IOPRIO_WHO_PROCESS = 1;
constexpr int IOPRIO_CLASS_IDLE = 3;
constexpr int IOPRIO_CLASS_SHIFT = 13;

}  // namespace

void lower_child_priority() noexcept {
  // Each call is a single system call (no lock, no allocation). Both the class and the nice
  // value are inherited by the threads and children the program starts; nice 19 also holds
  // should it switch itself back to the normal class, and is all there is where the idle
  // class is refused (a sandbox, an old kernel).
  sched_param param{};
  param.sched_priority = 0;
  (void)::sched_setscheduler(0, SCHED_IDLE, &param);
  (void)::setpriority(PRIO_PROCESS, 0, 19);
  (void)::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0,
                  IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT);
}

}  // namespace vextrel
