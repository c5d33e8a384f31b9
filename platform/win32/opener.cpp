// Windows: the shell's "open" verb, which starts the user's browser for a web address and
// Explorer (or the registered handler) for a file or folder.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "vextrel_platform/utf16_win32.h"
#include "vextrel_platform/opener.h"

namespace vextrel {
namespace {

bool shell_open(const std::string& target) {
  if (target.empty()) return false;
  const std::wstring wide = utf16::widen(target);
  // ShellExecuteW may start COM-based handlers; give this thread an apartment for them when it
  // has none yet (a thread that has one keeps its own).
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) ::CoUninitialize();
  return rc > 32;  // larger than 32 means started
}

}  // namespace

bool open_in_browser(const std::string& url) { return is_web_url(url) && shell_open(url); }

bool open_path(const std::string& path) { return shell_open(path); }

}  // namespace vextrel
