// Whether this session has a desktop that a tray application can show itself on.
#pragma once

#include <string>

namespace vextrel {

// Empty when there is a desktop to show a tray icon on; else the reason, as one sentence for
// the user (on Linux: no X11 or Wayland display is named and Qt was given no other platform).
// Windows and macOS always give empty. Any thread.
std::string desktop_session_problem();

}  // namespace vextrel
