/*
 * Reports a problem only when DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are all unset or empty;
 * an empty string means no problem was found.
 */
#include "vextrel_platform/desktop_session.h"

#include <cstdlib>

namespace vextrel {

std::string desktop_session_problem() {
  auto unset = [](const char* name) {
    const char* v = std::getenv(name);
    return !v || !*v;
  };
  if (unset("DISPLAY") && unset("WAYLAND_DISPLAY") && unset("QT_QPA_PLATFORM"))
    return "no desktop display here (DISPLAY is not set)";
  return "";
}

}  // namespace vextrel
