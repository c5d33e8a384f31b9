#include "vextrel_desktop/app.h"

#include <algorithm>
#include <iostream>

#include "vextrel_desktop/cli.h"

namespace vextrel::desktop {

int main(const std::vector<std::string>& argv) {
  bool headless = std::any_of(argv.begin(), argv.end(), [](const std::string& arg) {
    return std::find(CLI_FLAGS.begin(), CLI_FLAGS.end(), arg) != CLI_FLAGS.end();
  });
  if (headless) return cli::main(argv);
  std::cerr << "Vextrel: the desktop tray application is not part of this build yet; "
               "use one of the headless commands (--status, --link, --process, --recent, "
               "--unlink)\n";
  return 1;
}

}  // namespace vextrel::desktop
