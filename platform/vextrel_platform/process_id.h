// This process's id, and whether another one still runs.
#pragma once

namespace vextrel {

// The id of this process (POSIX getpid; Windows GetCurrentProcessId). Never throws.
long current_pid();

// True while a process with this id exists, or when that cannot be told (no permission to
// ask, an id of 0 or less); false only when the system says there is none.
//   POSIX: kill(pid, 0) failing with ESRCH means gone.
//   Windows: OpenProcess failing with ERROR_INVALID_PARAMETER, or a process that has exited
//     (its handle signalled), means gone.
// Never throws; any thread.
bool process_alive(long pid);

}  // namespace vextrel
