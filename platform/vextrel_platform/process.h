// Child processes: argument lists only, never a shell. Arguments, paths and environment
// entries are UTF-8 text on every system.
//
//   POSIX: fork/exec (posix_spawn for ChildProcess); a child runs in a process group or
//     session of its own, and a kill reaches that whole group.
//   Windows: CreateProcessW with a command line quoted so that the child's
//     CommandLineToArgvW (or C run-time) parsing gives back exactly `argv`; a child runs in a
//     job object of its own, and a kill ends that whole job (TerminateJobObject).
//
// Everything here may be called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vextrel {

struct ProcessResult {
  int exit_code = -1;      // the child's exit status; -1 when it was ended by a signal or a kill
  bool timed_out = false;  // true when a time limit (`timeout` or `cpu_timeout`) ended it
  bool cpu_timed_out = false;  // true when it was `cpu_timeout` (timed_out is then true too)
  std::string out;             // everything it wrote to standard output
  std::string err;             // everything it wrote to standard error
};

struct ProcessOptions {
  // Seconds of wall-clock time; the child is killed when it runs longer.
  std::optional<double> timeout;
  // Seconds of processor time; the child is killed once it used more. Time in which other
  // programs keep every processor busy does not count, so a child at low priority that they
  // starve is not given up on. It is looked at every CPU_TIME_CHECK_INTERVAL, so a child may
  // go past it by up to that times its threads.
  //   Linux: the user and system time of all the child's threads (its CPU-time clock, which
  //     is right also where /proc belongs to another PID namespace). macOS: of the child's
  //     threads.
  //   Windows: of every process in its job, those that ended too (the job's accounting;
  //     where that reads zero, as under Wine, the system's list of processes, which has the
  //     running ones only).
  std::optional<double> cpu_timeout;
  std::optional<std::string> stdin_data;   // written to its standard input, then closed
  std::vector<std::string> env_overrides;  // "NAME=value" entries added to the environment
  // When false, the child writes straight to this program's standard output and error
  // (nothing is captured) and reads its standard input from the null device.
  bool capture_output = true;
  // POSIX only: a descriptor of this program's that the child inherits and so holds open for
  // as long as it runs (a lock, say); -1 for none. Every other descriptor is closed on exec.
  // Windows has no such descriptor: anything but -1 there makes run_process throw
  // std::system_error (ENOTSUP) before anything starts.
  int keep_fd = -1;
  // Runs the child (and whatever it starts, which inherits it) at the lowest CPU and I/O
  // priority the system offers, so that it only takes what the programs the user works with
  // (a game, OBS recording it) leave over. Nothing fails when the system refuses a part.
  //   Linux: the idle scheduling class (SCHED_IDLE) and nice 19 (nice 19 alone where the
  //     class is refused), and the idle I/O class (IOPRIO_CLASS_IDLE).
  //   macOS: nice 19 and the throttled disk I/O policy (IOPOL_THROTTLE).
  //   Windows: IDLE_PRIORITY_CLASS from its start and the very low memory (page) priority,
  //     both set before its first instruction. Windows offers no documented way to lower
  //     another process's I/O priority (background mode is for the calling process only);
  //     its I/O keeps the normal priority.
  bool low_priority = false;
  // Asked about every PAUSE_CHECK_INTERVAL while the child runs: when it says no, the child
  // and whatever it started are paused (they run no instruction) until it says yes again.
  // Empty: never paused. Time paused counts towards `timeout`, not towards `cpu_timeout`.
  //   POSIX: SIGSTOP and SIGCONT to the child's process group.
  //   Windows: every process of the child's job suspended and resumed.
  std::function<bool()> may_run;
};

// How often run_process asks a child's `may_run`.
inline constexpr std::chrono::milliseconds PAUSE_CHECK_INTERVAL{50};

// How often run_process looks at the processor time a child with a `cpu_timeout` used.
inline constexpr std::chrono::milliseconds CPU_TIME_CHECK_INTERVAL{200};

// Sets the time limits of a long run (an FFmpeg encode) that may take `seconds`, after the
// priority it runs at (set `low_priority` first):
//   normal priority: `seconds` of wall-clock time (`timeout`);
//   low priority: `seconds` of processor time (`cpu_timeout`), since programs at normal
//     priority that keep every processor busy (hours of a game) leave it almost nothing for as
//     long as they run, and `low_priority_wall` seconds of wall-clock time (`timeout`), much
//     longer, so that a child that hangs without using any processor time still ends.
void set_run_limits(ProcessOptions& options, double seconds, double low_priority_wall);

// Runs argv[0] (looked up with which()) and waits for it, feeding its standard input and
// reading its output at the same time, so that no amount of either can deadlock.
//   POSIX: the child runs in a process group of its own; at a time limit the whole group is
//     killed, so helpers it started do not outlive it. On Linux the child is also killed when
//     this program dies, however it dies.
//   Windows: the child and everything it starts run in a job object that is killed at a
//     time limit and when this program ends, however it ends.
// Throws std::system_error when the program cannot be started at all (an empty argv, a
// program that is not found or not executable).
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts argv (looked up with which()) without waiting for it: a browser, a file manager or
// another opener that may outlive this program. Its standard streams are the null device and
// it is reaped in the background (POSIX); on Windows it is left out of any kill-on-close job.
// Throws std::system_error when it cannot be started.
void spawn_detached(const std::vector<std::string>& argv);

// The full path of an executable found on PATH, or the name itself when it contains a
// directory separator and is executable; nothing when absent.
//   POSIX: PATH is split at ':', an empty entry is the current folder, "/" separates.
//   Windows: PATH is split at ';', "\" and "/" both separate; a name without an extension is
//     tried with each extension of PATHEXT (".COM;.EXE;.BAT;.CMD" when unset), a name that
//     has one is tried as it is.
std::optional<std::string> which(const std::string& name);

// The folders of a PATH value, in order, empty entries left out. POSIX: split at ':'.
// Windows: split at ';' outside double quotes, the quotes removed ("C:\a;b" is one folder).
std::vector<std::string> search_path_folders(std::string_view path_value);

// The file name of a program called `stem`: "stem" on POSIX, "stem.exe" on Windows.
std::string executable_file_name(std::string_view stem);

// True when `file` is a regular file that this user may run (POSIX: the execute permission;
// Windows: a regular file, which the program loader decides about when it starts).
bool is_executable(const std::filesystem::path& file);

// A program running on its own with its standard output and error going into files, which
// the caller may read as they grow; standard input is the null device. It gets no pipe, so
// it goes on undisturbed when this program quits or crashes while it still runs.
//   POSIX: started with posix_spawn in a session of its own (signals for this program's
//     terminal or process group do not reach it), default signal handling, nothing blocked,
//     and no descriptor of this program's but the three standard ones.
//   Windows: started in a job object of its own (which does not kill on close), with only
//     the three standard handles inherited and no console window.
class ChildProcess {
 public:
  // Starts argv (argv[0] is a path; it is not searched for) with standard output into
  // `output` and standard error into `errors`, both created anew. Throws std::system_error
  // when it cannot start.
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& output,
               const std::filesystem::path& errors);
  ~ChildProcess();  // kills it unless it ended or was detached
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The bytes written to `output` since the last call (empty when there are none yet).
  std::string read_output();
  // The exit status once it ended, without waiting: its exit code, or 128 + the signal
  // number after a signal (POSIX). Nothing while it runs, and always after detach().
  std::optional<int> poll();
  // Ends it and everything it started (its session on POSIX, its job on Windows), then waits
  // for it. POSIX: SIGTERM first, SIGKILL after `grace`. Windows: there is no request to end
  // that a windowless program gets, so the job is ended at once (exit code 137, as if
  // SIGKILL) and `grace` is unused. Nothing happens once it ended or was detached.
  void kill(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // Lets it run on alone; it is never waited for or killed from here afterwards.
  void detach();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::optional<int> status_;
  bool detached_ = false;
};

}  // namespace vextrel
