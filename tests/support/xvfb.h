// A virtual X display for tests: a private Xvfb server on a free display number.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

#include "vextrel_platform/posix_process.h"

namespace vextrel::testing {

class Xvfb {
 public:
  // Starts Xvfb (-noreset, no TCP) and waits, at most 20 seconds, until it accepts clients.
  // Throws std::runtime_error when it cannot be started.
  Xvfb();
  ~Xvfb();  // ends the server
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // The display name, e.g. ":3".
  const std::string& display() const { return display_; }

  // Runs a program (e.g. xdotool) against this display, with a 20-second time-out.
  ProcessResult run(const std::vector<std::string>& argv) const;

  // Stops the server process (SIGSTOP) and lets it go on (SIGCONT): a frozen
  // server still takes connections but answers nothing.
  void freeze();
  void thaw();

  // The current keyboard modifier state (ShiftMask, LockMask, Mod2Mask...), as a client sees it.
  unsigned modifier_state() const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace vextrel::testing
