/*
 * Bounds a low-priority run by CPU time plus a wall-clock cap, any other by wall clock alone.
 */
#include "vextrel_platform/process.h"

namespace vextrel {

void set_run_limits(ProcessOptions& options, double seconds, double low_priority_wall) {
  if (options.low_priority) {
    options.cpu_timeout = seconds;
    options.timeout = low_priority_wall;
  } else {
    options.cpu_timeout.reset();
    options.timeout = seconds;
  }
}

}  // namespace vextrel
