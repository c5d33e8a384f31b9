// Opening a web page in the user's browser, behind one small interface that
// each system fills: xdg-open on Linux and other Unix desktops, `open` on
// macOS, the shell's "open" verb on Windows.
#pragma once

#include <string>

namespace vextrel {

// True for an absolute http:// or https:// address (scheme in any case).
bool is_web_url(const std::string& url);

// Hands a web address to the system's browser opener and returns at once; the
// opener is not waited for. Only http(s) addresses are opened, so an address
// that came from the network can never launch a local file or another
// program's handler. Gives false when the address is refused or no opener
// could be started; never throws.
bool open_in_browser(const std::string& url);

}  // namespace vextrel
