// The program's entry: picks the headless command role or the desktop role.
#pragma once

#include <string>
#include <vector>

namespace vextrel::desktop {

// Runs the headless interface when any argument is one of CLI_FLAGS, the
// desktop tray application otherwise; returns the process exit status.
int main(const std::vector<std::string>& argv);

}  // namespace vextrel::desktop
