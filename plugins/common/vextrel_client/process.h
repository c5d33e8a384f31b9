// Child processes: argument lists only, never a shell.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vextrel {

struct ProcessResult {
  int exit_code = -1;      // the child's exit status; -1 when it was ended by a signal
  bool timed_out = false;  // true when the time-out ended it
  std::string out;         // everything it wrote to standard output
  std::string err;         // everything it wrote to standard error
};

struct ProcessOptions {
  std::optional<double> timeout;           // seconds; the child is killed when it runs longer
  std::optional<std::string> stdin_data;   // written to its standard input, then closed
  std::vector<std::string> env_overrides;  // "NAME=value" entries added to the environment
  // When false, the child writes straight to this program's standard output and
  // error (nothing is captured) and reads its standard input from /dev/null.
  bool capture_output = true;
  // A descriptor of this program's that the child inherits and so holds open for as long as
  // it runs (a lock, say); -1 for none. Every other descriptor is closed on exec.
  int keep_fd = -1;
};

// Runs argv[0] (looked up on PATH when it has no "/") and waits for it. The
// child runs in a process group of its own; at the time-out the whole group is
// killed, so helpers it started do not outlive it. On Linux the child is also
// killed when this program dies, however it dies.
// Throws std::system_error when the program cannot be started at all.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts argv (looked up on PATH when it has no "/") with `in`, `out` and `err` as its
// standard streams, `keep_fd` (when not -1) inherited and every other descriptor closed on
// exec, and `env_overrides` added to the environment. The child runs in a process group of
// its own; on Linux the kernel kills it when the thread that started it ends, which includes
// this program dying. Gives its process id; the caller reaps it. Throws std::system_error
// when it cannot be started.
pid_t start_process(const std::vector<std::string>& argv, int in, int out, int err,
                    const std::vector<std::string>& env_overrides = {}, int keep_fd = -1);

// Starts argv without waiting for it; its output goes to /dev/null and it is
// reaped in the background. Throws std::system_error when it cannot be started.
void spawn_detached(const std::vector<std::string>& argv);

// The full path of an executable found on PATH (or the name itself when it
// contains a "/" and is executable); nothing when absent.
std::optional<std::string> which(const std::string& name);

}  // namespace vextrel
