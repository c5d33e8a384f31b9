// Linux and the other Unix desktops: xdg-open picks the desktop's browser (or $BROWSER) or
// file manager and may take its time doing so; it runs on its own, without a shell.
#include <exception>

#include "vextrel_platform/opener.h"
#include "vextrel_platform/process.h"

namespace vextrel {
namespace {

#ifdef __APPLE__
constexpr const char* OPENER = "open";
#else
constexpr const char* OPENER = "xdg-open";
#endif

bool launch(const std::string& target) {
  try {
    spawn_detached({OPENER, target});
    return true;
  } catch (const std::exception&) {
    return false;  // no opener installed, or it could not be started
  }
}

}  // namespace

bool open_in_browser(const std::string& url) { return is_web_url(url) && launch(url); }

bool open_path(const std::string& path) { return launch(path); }

}  // namespace vextrel
