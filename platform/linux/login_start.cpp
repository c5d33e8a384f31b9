// Linux and the other X11 desktops: the XDG autostart desktop entry.
#include "vextrel_platform/login_start.h"

namespace vextrel::login_start {

void start_at_login(const std::filesystem::path& executable) {
  set_entry_file(true, desktop_entry_path(), desktop_entry_text(executable));
}

void stop_starting_at_login() {
  set_entry_file(false, desktop_entry_path(), "");
}

}  // namespace vextrel::login_start
