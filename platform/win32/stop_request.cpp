#include "vextrel_platform/stop_request.h"

#include <windows.h>

namespace vextrel {
namespace {

// A manual-reset event: once set, every later wait() returns at once.
HANDLE stop_event() {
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

}  // namespace

StopRequests::StopRequests() {
  stop_event();
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopRequests::~StopRequests() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
}

void StopRequests::wait() {
  ::WaitForSingleObject(stop_event(), INFINITE);
}

}  // namespace vextrel
