// Vextrel as a child process of OBS.
//
// The child runs in a session (POSIX) or job (Windows) of its own and writes its
// events into a file that the plugin reads as it grows, not into a pipe: when OBS
// quits while a clip job still runs, the job is left to finish on its own (a pipe
// without a reader would end it at its next event, and with it the upload of its
// raw clip).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vextrel_obs/events.h"
#include "vextrel_platform/process.h"

namespace vextrel::obs {

class Child {
 public:
  // Starts `argv` (argv[0] is a path) with standard input from the null device,
  // standard output into `output` and standard error into `errors` (both created
  // anew). Throws std::system_error when it cannot start.
  Child(const std::vector<std::string>& argv, const std::filesystem::path& output,
        const std::filesystem::path& errors)
      : process_(argv, output, errors) {}
  // The destructor kills the child unless it ended or was detached.

  // Complete lines written since the last call.
  std::vector<std::string> read_lines();
  // The line left without a line end once the child has ended.
  std::optional<std::string> read_rest();
  // The exit status (128 + signal number after a signal) once the child ended.
  std::optional<int> poll() { return process_.poll(); }
  // Ends the child and everything it started (its session or job): on POSIX
  // SIGTERM, and SIGKILL when it is still there after `grace`.
  void kill(std::chrono::milliseconds grace = std::chrono::milliseconds(2000)) {
    process_.kill(grace);
  }
  // Lets the child run on without us; it is never waited for or killed here.
  void detach() { process_.detach(); }

 private:
  ChildProcess process_;
  LineSplitter lines_;
};

// How one command run ended.
struct RunEnd {
  enum class How { exited, timed_out, stopped, detached, not_started } how = How::not_started;
  std::optional<int> exit_status;
  std::string error;        // why it did not start
  std::string errors_text;  // the end of what it wrote to standard error
};

struct RunOptions {
  std::chrono::milliseconds limit{60000};  // the child is killed after this long
  std::chrono::milliseconds poll{100};
  // When the run is asked to stop: true lets the child go on alone (clip jobs),
  // false kills it (queries the dialog waits for).
  bool detach_on_stop = false;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// Runs `argv` to its end, handing each line to `on_line` as it comes. `stop` is
// asked at every poll. The output files go into `work_dir` and are removed
// afterwards unless the child was left running.
RunEnd run_child(const std::vector<std::string>& argv, const std::filesystem::path& work_dir,
                 const RunOptions& options, const std::function<bool()>& stop,
                 const std::function<void(const std::string&)>& on_line);

// Removes output files of runs that ended more than `age` ago (a clip job left
// running when OBS quit keeps its files until then).
void remove_old_runs(const std::filesystem::path& work_dir,
                     std::chrono::hours age = std::chrono::hours(24));

}  // namespace vextrel::obs
