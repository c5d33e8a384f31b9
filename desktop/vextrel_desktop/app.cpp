#include "vextrel_desktop/app.h"

#include <iostream>

namespace vextrel::desktop {

int main(const std::vector<std::string>& /*argv*/) {
  std::cerr << "Vextrel: the desktop tray application is not available in this build; "
               "use one of the headless commands (--status, --link, --process, --recent, --unlink)\n";
  return 1;
}

}  // namespace vextrel::desktop
