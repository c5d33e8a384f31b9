#include "vextrel_platform/obs_process.h"

namespace vextrel {

// OBS on macOS keeps its settings in one place only: nothing to tell apart.
std::vector<ObsProcessHints> obs_process_hints() {
  return {};
}

}  // namespace vextrel
