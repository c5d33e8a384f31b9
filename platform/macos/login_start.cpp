// macOS: the user's LaunchAgent, which launchd reads at log-in.
#include "vextrel_platform/login_start.h"

namespace vextrel::login_start {

void start_at_login(const std::filesystem::path& executable) {
  set_entry_file(true, launch_agent_path(), launch_agent_text(executable));
}

void stop_starting_at_login() {
  set_entry_file(false, launch_agent_path(), "");
}

}  // namespace vextrel::login_start
