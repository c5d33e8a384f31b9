#include "vextrel_platform/stop_request.h"

#include <windows.h>

#include <string>
#include <thread>

namespace vextrel {
namespace {

constexpr UINT WM_STOP_WINDOW = WM_APP + 1;  // the owner ends the window's thread

// A manual-reset event: once set, every later wait() returns at once.
HANDLE stop_event() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// Set when the StopRequests object goes, that is when the program has stopped its work.
HANDLE stopped_event() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI on_console_event(DWORD kind) {
  switch (kind) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(stop_event());
      // The handler runs on a thread of its own; after CTRL_CLOSE_EVENT and the others the
      // system ends the process when it returns, so give the main thread time to stop
      // cleanly. Ctrl-C and Ctrl-Break are taken: the program goes on until it stops.
      if (kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT)
        ::Sleep(5000);
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK stop_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      ::SetEvent(stop_event());
      return 0;  // the window stays until the program has stopped
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam) {
        // The process may be ended as soon as this returns: let the main thread stop first.
        ::SetEvent(stop_event());
        ::WaitForSingleObject(stopped_event(), 5000);
      }
      return 0;
    case WM_STOP_WINDOW:
      ::DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

}  // namespace

// The hidden window and the thread that runs its messages.
struct StopRequests::Window {
  std::thread thread;
  HWND hwnd = nullptr;

  explicit Window(std::wstring window_class) {
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread = std::thread([this, ready, window_class = std::move(window_class)] {
      const HINSTANCE instance = ::GetModuleHandleW(nullptr);
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = stop_window_proc;
      wc.hInstance = instance;
      wc.lpszClassName = window_class.c_str();
      ::RegisterClassExW(&wc);
      // Top-level (not message-only): the session's end is sent to top-level windows only.
      hwnd = ::CreateWindowExW(0, window_class.c_str(), window_class.c_str(), WS_OVERLAPPED, 0,
                               0, 0, 0, nullptr, nullptr, instance, nullptr);
      ::SetEvent(ready);
      if (!hwnd) return;  // no window station (a service session): the console handler stays
      MSG msg;
      while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
    });
    ::WaitForSingleObject(ready, INFINITE);
    ::CloseHandle(ready);
  }

  ~Window() {
    if (hwnd) ::PostMessageW(hwnd, WM_STOP_WINDOW, 0, 0);
    thread.join();
  }
};

StopRequests::StopRequests(std::string_view window_class) {
  stop_event();
  stopped_event();
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  if (!window_class.empty())
    window_ = std::make_unique<Window>(std::wstring(window_class.begin(), window_class.end()));
}

StopRequests::~StopRequests() {
  ::SetEvent(stopped_event());
  window_.reset();
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
}

void StopRequests::wait() {
  ::WaitForSingleObject(stop_event(), INFINITE);
}

}  // namespace vextrel
