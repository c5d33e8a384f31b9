#include "win32/job_pause.h"

#include <vector>

namespace vextrel {
namespace {

// NtSuspendProcess and NtResumeProcess: ntdll's, for a whole process at once (Windows has no
// documented call that suspends another process; suspending its threads one by one misses
// threads it starts meanwhile).
using ProcessCall = LONG(NTAPI*)(HANDLE);

ProcessCall ntdll_call(const char* name) {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll ? reinterpret_cast<ProcessCall>(
                     reinterpret_cast<void*>(::GetProcAddress(ntdll, name)))
               : nullptr;
}

}  // namespace

bool pause_job(HANDLE job, bool pause) noexcept {
  static const ProcessCall suspend = ntdll_call("NtSuspendProcess");
  static const ProcessCall resume = ntdll_call("NtResumeProcess");
  const ProcessCall call = pause ? suspend : resume;
  if (!call) return false;
  // Room for the ids of a few dozen processes; an FFmpeg run starts none.
  std::vector<unsigned char> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) +
                                    64 * sizeof(ULONG_PTR));
  auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
  if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                   static_cast<DWORD>(buffer.size()), nullptr))
    return false;
  bool all = list->NumberOfAssignedProcesses == list->NumberOfProcessIdsInList;
  for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
    HANDLE process = ::OpenProcess(PROCESS_SUSPEND_RESUME, FALSE,
                                   static_cast<DWORD>(list->ProcessIdList[i]));
    if (!process) {
      all = false;
      continue;
    }
    if (call(process) < 0) all = false;
    ::CloseHandle(process);
  }
  return all;
}

}  // namespace vextrel
