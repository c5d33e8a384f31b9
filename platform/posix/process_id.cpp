/*
 * Probes a process by its id with a signal that is never delivered.
 */
#include "vextrel_platform/process_id.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace vextrel {

long current_pid() {
  return static_cast<long>(::getpid());
}

bool process_alive(long pid) {
  if (pid <= 0) return true;
  // Signal 0 only checks; EPERM still means the process exists, so only ESRCH counts as gone.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace vextrel
