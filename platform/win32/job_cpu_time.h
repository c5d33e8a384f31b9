// The processor time a child's job has used (see ProcessOptions::cpu_timeout). Internal to
// the Windows process code.
#pragma once

#include <windows.h>

namespace vextrel {

// Seconds of user and kernel time used by the processes of `job` (those that ended too), or
// by `process`, the job's first process, when that is more. Zero when the system cannot say.
double job_cpu_seconds(HANDLE job, HANDLE process) noexcept;

}  // namespace vextrel
