#include "vextrel_platform/process_id.h"

#include <windows.h>

namespace vextrel {

long current_pid() {
  return static_cast<long>(::GetCurrentProcessId());
}

bool process_alive(long pid) {
  if (pid <= 0) return true;
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                 static_cast<DWORD>(pid));
  if (!process) return ::GetLastError() != ERROR_INVALID_PARAMETER;
  // A process that has exited but whose handle someone still holds keeps its id.
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

}  // namespace vextrel
