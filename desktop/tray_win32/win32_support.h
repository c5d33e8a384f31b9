// What the Windows front-end's files share: UTF-16 text, error text and the GUI thread.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "vextrel_platform/utf16_win32.h"

namespace vextrel::desktop {

using utf16::narrow;
using utf16::widen;

// The system's message for GetLastError(), or its number.
inline std::string last_error_text() {
  const DWORD code = ::GetLastError();
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n && buffer ? narrow(std::wstring_view(buffer, n)) : "";
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

// Runs `work` on the tray's GUI thread and waits for it; at once when already there. Nothing
// happens when no tray runs.
void on_gui_thread_blocking(const std::function<void()>& work);

// The tray's hidden window, the owner of dialogs; null when no tray runs.
HWND tray_window();

}  // namespace vextrel::desktop
