#include "win32/job_cpu_time.h"

#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vextrel {
namespace {

double seconds(ULONGLONG hundred_ns) {
  return static_cast<double>(hundred_ns) / 1e7;
}

ULONGLONG value(const FILETIME& t) {
  return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The user and kernel time of the running processes whose ids are `ids`, from the system's
// list of processes. SYSTEM_PROCESS_INFORMATION keeps them at offsets 0x28 and 0x30, in the
// part that winternl.h leaves unnamed.
double listed_cpu_seconds(const std::vector<ULONG_PTR>& ids) {
  constexpr NTSTATUS TOO_SMALL = static_cast<NTSTATUS>(0xC0000004L);
  std::vector<unsigned char> buffer(256 * 1024);
  NTSTATUS status;
  for (;;) {
    ULONG needed = 0;
    status = ::NtQuerySystemInformation(SystemProcessInformation, buffer.data(),
                                        static_cast<ULONG>(buffer.size()), &needed);
    if (status != TOO_SMALL || buffer.size() >= (64u << 20)) break;
    buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 64 * 1024));
  }
  if (!NT_SUCCESS(status)) return 0;
  ULONGLONG total = 0;
  for (size_t at = 0;;) {
    const auto* entry = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buffer.data() + at);
    if (std::find(ids.begin(), ids.end(), reinterpret_cast<ULONG_PTR>(entry->UniqueProcessId)) !=
        ids.end()) {
      LARGE_INTEGER user{}, kernel{};
      std::memcpy(&user, buffer.data() + at + 0x28, sizeof user);
      std::memcpy(&kernel, buffer.data() + at + 0x30, sizeof kernel);
      total += static_cast<ULONGLONG>(user.QuadPart) + static_cast<ULONGLONG>(kernel.QuadPart);
    }
    if (entry->NextEntryOffset == 0) break;
    at += entry->NextEntryOffset;
    if (at + sizeof(SYSTEM_PROCESS_INFORMATION) > buffer.size()) break;
  }
  return seconds(total);
}

// The ids of the processes in `job`, or `process`'s alone when the job cannot say.
std::vector<ULONG_PTR> job_process_ids(HANDLE job, HANDLE process) {
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[255];
  } ids{};
  ids.list.NumberOfAssignedProcesses = 256;
  std::vector<ULONG_PTR> out;
  if (::QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr))
    out.assign(ids.list.ProcessIdList, ids.list.ProcessIdList + ids.list.NumberOfProcessIdsInList);
  if (out.empty()) out.push_back(::GetProcessId(process));
  return out;
}

}  // namespace

double job_cpu_seconds(HANDLE job, HANDLE process) noexcept {
  try {
    double used = 0;
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION account{};
    if (::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &account,
                                    sizeof account, nullptr))
      used = seconds(static_cast<ULONGLONG>(account.TotalUserTime.QuadPart) +
                     static_cast<ULONGLONG>(account.TotalKernelTime.QuadPart));
    FILETIME created{}, ended{}, kernel{}, user{};
    if (::GetProcessTimes(process, &created, &ended, &kernel, &user))
      used = std::max(used, seconds(value(kernel) + value(user)));
    // Wine keeps no account of a job's times (they read zero) and gives another process's
    // times as they were at its start; its list of processes has them.
    if (account.TotalUserTime.QuadPart == 0 && account.TotalKernelTime.QuadPart == 0)
      used = std::max(used, listed_cpu_seconds(job_process_ids(job, process)));
    return used;
  } catch (...) {
    return 0;
  }
}

}  // namespace vextrel
