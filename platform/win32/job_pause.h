// Pausing and resuming every process of a child's job (see ProcessOptions::may_run).
// Internal to the Windows process code.
#pragma once

#include <windows.h>

namespace vextrel {

// Suspends (`pause` true) or resumes every process in `job`; true when each of them was
// reached. Windows counts suspensions: each pause must be matched by one resume.
bool pause_job(HANDLE job, bool pause) noexcept;

}  // namespace vextrel
