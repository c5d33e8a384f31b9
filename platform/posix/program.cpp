/*
 * Prepares a process's arguments and output before other code relies on them.
 */
#include "vextrel_platform/program.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace vextrel {

std::vector<std::string> program_arguments(int argc, char** argv) {
  if (argc <= 1 || !argv) return {};
  // Skips the program name: argc 3 gives argv[1] and argv[2].
  return std::vector<std::string>(argv + 1, argv + argc);
}

void attach_standard_streams() {
  // A closed descriptor 1 would otherwise be handed to the next file opened, which would then
  // receive standard output.
  if (::fcntl(1, F_GETFD) == -1) {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0 && fd != 1) {
      ::dup2(fd, 1);
      ::close(fd);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace vextrel
