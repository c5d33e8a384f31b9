/*
 * Picks the executable to start at log-in, the running program by default, and leaves the
 * registering to login_start.
 */
#include "vextrel_desktop/autostart.h"

#include "vextrel_platform/login_start.h"
#include "vextrel_platform/system_info.h"

namespace vextrel::desktop::autostart {

namespace fs = std::filesystem;

fs::path executable_path() {
  // Qualified, since the bare name would make this function call itself.
  return vextrel::executable_path();
}

void set_enabled(bool on, const std::optional<fs::path>& executable) {
  if (on)
    login_start::start_at_login(executable ? *executable : executable_path());
  else
    login_start::stop_starting_at_login();
}

}  // namespace vextrel::desktop::autostart
