// Programs a test starts on its own terms: each in a process group of its own with its output
// in a log file, and a network namespace in which only loopback is up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vextrel::testing {

// A program of a test in a process group of its own, its standard output and error
// appended to a log file. The group is killed and reaped when the object goes away; the
// program itself is killed when the thread that started it ends (Linux), so a test that
// crashes leaves no program of its own running.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::vector<std::string>& env_overrides,
          const std::filesystem::path& log);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The exit status (128 + signal when a signal ended it) once the program has ended;
  // nothing when it still runs after `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  bool running() { return !wait_for(std::chrono::milliseconds(0)); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Moves this process into a network namespace of its own with only loopback up. Needs root
// or unprivileged user namespaces. Gives "" on success, else what failed.
std::string enter_loopback_only_network();

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool port_listens(int port);

}  // namespace vextrel::testing
