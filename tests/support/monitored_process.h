// A program started by a test, with its standard output read line by line while
// it runs. It dies with the test process, and every wait is bounded. The one
// child-process runner of the tests: read the lines as they come (next_line),
// or look at all of them so far (lines, wait_until, wait_for_prefix).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vextrel::testing {

class MonitoredProcess {
 public:
  using Lines = std::vector<std::string>;

  struct Options {
    // "NAME=value" sets a variable for the child; a bare "NAME" removes it.
    std::vector<std::string> env;
    std::string cwd;  // "" keeps the test's working folder
  };

  // Starts argv[0] (a path, or a name looked up on PATH). Throws when it cannot be started.
  explicit MonitoredProcess(std::vector<std::string> argv);
  MonitoredProcess(std::vector<std::string> argv, Options options);
  ~MonitoredProcess();  // stop()
  MonitoredProcess(const MonitoredProcess&) = delete;
  MonitoredProcess& operator=(const MonitoredProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Standard output lines so far (without line ends) and standard error so far.
  Lines lines() const;
  std::string err() const;

  // The next output line not yet given by next_line, waiting for it at most
  // `timeout`; nothing when the output ended first or the time ran out.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout);

  // Waits until `done` holds for the output lines, at most `timeout`; gives its last answer.
  bool wait_until(const std::function<bool(const Lines&)>& done, std::chrono::milliseconds timeout);
  // The first output line that starts with `prefix`, waiting for it at most `timeout`.
  std::optional<std::string> wait_for_prefix(const std::string& prefix,
                                             std::chrono::milliseconds timeout);

  // Waits at most `timeout` for the program to end by itself and gives its exit
  // status (128 + the signal number when a signal ended it); nothing when it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  // Sends a signal to the program (not to its children).
  void send_signal(int signal_number);

  // Ends the program: SIGTERM, then SIGKILL after `grace`. Gives its exit status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  void read_into(int fd, bool is_err);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::atomic<bool> reaped_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Lines lines_;
  size_t next_ = 0;         // lines_[next_] is the next one next_line gives
  bool out_ended_ = false;  // standard output is closed: no more lines
  std::string partial_;
  std::string err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace vextrel::testing
