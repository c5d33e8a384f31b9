// Whether OBS Studio runs on this computer (for any user this user may see).
#pragma once

namespace vextrel {

// True when a process of OBS Studio runs. Never throws; anything that keeps the answer from
// being found gives false. Any thread.
//   POSIX: `pgrep -ix obs` (the whole process name "obs", any letter case), looked up on
//     PATH; no pgrep means false.
//   Windows: a Toolhelp32 snapshot of the processes, looking for obs64.exe, obs32.exe or
//     obs.exe (any letter case); no child process is started.
bool obs_running();

}  // namespace vextrel
