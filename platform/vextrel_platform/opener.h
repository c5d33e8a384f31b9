// Handing a web address or a local file or folder to the desktop's own opener: xdg-open on
// Linux and the other Unix desktops, `open` on macOS, the shell's "open" verb on Windows.
#pragma once

#include <string>

namespace vextrel {

// True for an absolute http:// or https:// address (scheme in any case). Plain code, the
// same on every system.
bool is_web_url(const std::string& url);

// Opens an http:// or https:// address in the user's browser and returns at once; the opener
// is not waited for. Any other address is refused (false) before anything starts, so text that
// came from the network can never launch a local file or another program's handler. Gives
// false when the address is refused or no opener could be started; never throws. Any thread.
bool open_in_browser(const std::string& url);

// Opens a local file or folder (UTF-8 path) with the desktop's handler for it, e.g. a folder
// in the file manager, and returns at once. Gives false when no opener could be started (on
// Unix the opener runs on its own, so a path it then fails to open still gives true); never
// throws. Any thread.
bool open_path(const std::string& path);

}  // namespace vextrel
