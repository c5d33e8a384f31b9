/*
 * Asks pgrep for a process named exactly "obs" in any letter case; an exception counts as not
 * running.
 */
#include "vextrel_platform/obs_process.h"

#include "vextrel_platform/process.h"

namespace vextrel {

bool obs_running() {
  try {
    ProcessOptions options;
    options.timeout = 5.0;
    return run_process({"pgrep", "-ix", "obs"}, options).exit_code == 0;
  } catch (...) {
    return false;
  }
}

}  // namespace vextrel
