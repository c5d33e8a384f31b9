#include <ostream>

#include "vextrel_desktop/cli.h"

namespace vextrel::desktop {

int run_process(Vextrel&, const CliArgs&, const CliDeps&, std::ostream& out) {
  emit(out, "error", {{"error", "clip processing is not available in this build"}});
  return 1;
}

}  // namespace vextrel::desktop
