// Runs a program as a child process and reads its standard output line by
// line as it comes, the way a parent program reading events would. Every
// wait is bounded; the child is killed when the reader is destroyed early.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vextrel::testing {

class ChildLines {
 public:
  // `env` entries ("NAME=value") replace or add to the test's environment.
  ChildLines(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~ChildLines();
  ChildLines(const ChildLines&) = delete;
  ChildLines& operator=(const ChildLines&) = delete;

  // The next line without its line end; nothing at end of output or when
  // `timeout` seconds pass first.
  std::optional<std::string> next_line(double timeout);
  // The exit status once the child has ended; nothing when it was killed by a
  // signal or did not end within `timeout` seconds (it is then killed).
  std::optional<int> wait(double timeout);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  bool reaped_ = false;
  std::optional<int> exit_;
};

}  // namespace vextrel::testing
