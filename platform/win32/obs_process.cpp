#include "vextrel_platform/obs_process.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cwchar>
#include <initializer_list>

namespace vextrel {

bool obs_running() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !found;
       more = ::Process32NextW(snapshot, &entry)) {
    for (const wchar_t* name : {L"obs64.exe", L"obs32.exe", L"obs.exe"})
      if (::_wcsicmp(entry.szExeFile, name) == 0) found = true;
  }
  ::CloseHandle(snapshot);
  return found;
}

// OBS on Windows keeps its settings in one place only: nothing to tell apart.
std::vector<ObsProcessHints> obs_process_hints() {
  return {};
}

}  // namespace vextrel
