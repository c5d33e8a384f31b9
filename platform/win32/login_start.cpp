// Windows: the value in the per-user Run key.
#include "vextrel_platform/login_start.h"

#include "win32/registry.h"

namespace vextrel::login_start {

void start_at_login(const std::filesystem::path& executable) {
  UserRegistryKey run{std::string(RUN_KEY)};
  run.set_string(std::string(NAME), run_key_command(executable));
}

void stop_starting_at_login() {
  UserRegistryKey run{std::string(RUN_KEY)};
  run.delete_value(std::string(NAME));
}

}  // namespace vextrel::login_start
