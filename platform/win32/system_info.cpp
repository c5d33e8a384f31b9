#include "vextrel_platform/system_info.h"

#include <windows.h>
#include <lmcons.h>

#include <system_error>

#include "vextrel_platform/folders.h"
#include "vextrel_platform/utf16_win32.h"

namespace vextrel {

std::string system_name() { return "win32"; }

std::filesystem::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0)
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                              "cannot find the program's path");
    // A result equal to the buffer size means the path was cut off, so the buffer grows from 260
    // units to 520, 1040 and so on.
    if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);  // cut short: try again with room to spare
  }
}

std::string user_login_name() {
  wchar_t name[UNLEN + 1] = {};
  DWORD size = UNLEN + 1;
  if (::GetUserNameW(name, &size) && name[0]) return utf16::narrow(name);
  return environment_value("USERNAME").value_or("");
}

}  // namespace vextrel
