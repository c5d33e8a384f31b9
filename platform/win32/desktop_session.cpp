#include "vextrel_platform/desktop_session.h"

namespace vextrel {

// The tray runs in the user's logon session, which always has a desktop.
std::string desktop_session_problem() {
  return "";
}

}  // namespace vextrel
