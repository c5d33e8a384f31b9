// A program started by a test, with its standard output readable line by line
// and every wait bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vextrel::testing {

class ChildProcess {
 public:
  // Starts argv[0] (a path). Standard input is /dev/null; standard error goes
  // to `stderr_file` when given, else to /dev/null.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::filesystem::path& stderr_file = {});
  // Kills the program if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output without its line end; nothing when the
  // output ended or `limit` passed first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  void send_signal(int signal_number);
  // The exit status once the program ended (-1 when a signal ended it);
  // nothing when it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace vextrel::testing
