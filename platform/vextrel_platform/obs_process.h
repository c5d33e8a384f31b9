// Whether OBS Studio runs on this computer (for any user this user may see), and what its
// running processes show about where they keep their configuration.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vextrel {

// True when a process of OBS Studio runs. Never throws; anything that keeps the answer from
// being found gives false. Any thread.
//   POSIX: `pgrep -ix obs` (the whole process name "obs", any letter case), looked up on
//     PATH; no pgrep means false.
//   Windows: a Toolhelp32 snapshot of the processes, looking for obs64.exe, obs32.exe or
//     obs.exe (any letter case); no child process is started.
bool obs_running();

// What one running OBS Studio process shows about the folder it reads its settings from.
// Text is the system's bytes as they are (UTF-8 on the systems that have this).
struct ObsProcessHints {
  long pid = 0;
  std::optional<std::string> xdg_config_home;  // its XDG_CONFIG_HOME, when set
  std::optional<std::string> home;             // its HOME, when set
  // The absolute paths its open file descriptors lead to, as the process sees them.
  std::vector<std::string> open_files;
};

// The running processes of OBS Studio, with what each shows. A process whose entries this
// user may not read (another user's, one that just ended) comes with the fields it could read
// left empty. Never throws; empty when nothing can be found. Any thread.
//   Linux: every /proc/<pid> whose comm is "obs" (any letter case); XDG_CONFIG_HOME and HOME
//     from /proc/<pid>/environ, the targets of /proc/<pid>/fd/* that are paths. The /proc of
//     a sandboxed process (Flatpak) shows the paths it uses inside its sandbox.
//   Other systems (macOS, Windows, Unix systems without /proc): always empty; only Linux has
//     sandboxed OBS installs whose folder differs from the usual one.
std::vector<ObsProcessHints> obs_process_hints();

}  // namespace vextrel
