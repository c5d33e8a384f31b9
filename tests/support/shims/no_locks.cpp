// Loaded with LD_PRELOAD in front of a program under test: no kind of file lock works, as on
// an NFS mount whose lock daemon cannot be reached (flock() and fcntl() locks both fail with
// ENOLCK). Every other fcntl() call goes to the system's.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

bool is_lock(int cmd) {
  return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
}

// Refuses a lock; hands any other call to the system's `name`.
int refuse_locks(const char* name, int fd, int cmd, void* arg) {
  if (is_lock(cmd)) {
    errno = ENOLCK;
    return -1;
  }
  using Fcntl = int (*)(int, int, ...);
  auto real = reinterpret_cast<Fcntl>(::dlsym(RTLD_NEXT, name));
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, cmd, arg);
}

}  // namespace

// Declared here without the system header's declarations, which these replace.
extern "C" int flock(int, int) {
  errno = ENOLCK;
  return -1;
}

extern "C" int fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return refuse_locks("fcntl", fd, cmd, arg);
}

extern "C" int fcntl64(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return refuse_locks("fcntl64", fd, cmd, arg);
}
