#include "support/program.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "support/wait.h"
#include "vextrel_platform/posix_process.h"

namespace vextrel::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file opened for a child's standard streams, closed here once the child has its own copy.
struct StreamFile {
  int fd;
  StreamFile(const fs::path& path, int flags) : fd(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  }
  ~StreamFile() { ::close(fd); }
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;
};

}  // namespace

Program::Program(const std::vector<std::string>& argv,
                 const std::vector<std::string>& env_overrides, const fs::path& log) {
  const StreamFile in("/dev/null", O_RDONLY);
  const StreamFile out(log, O_WRONLY | O_CREAT | O_APPEND);
  pid_ = start_process(argv, in.fd, out.fd, out.fd, env_overrides);
}

Program::~Program() {
  ::kill(-pid_, SIGKILL);  // the group: helpers the program started go too
  // A set status_ means waitpid has already collected the child, so waiting is needed only without
  // one. A signal that interrupts the wait restarts it.
  if (!status_)
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::optional<int> Program::wait_for(std::chrono::milliseconds limit) {
  wait_until(limit, [&] {
    if (status_) return true;
    int status = 0;
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    // A normal exit keeps its own code, while a child ended by SIGKILL (9) gives 128 + 9 = 137.
    if (w == pid_)
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    else if (w < 0 && errno != EINTR)
      status_ = -1;
    return status_.has_value();
  });
  return status_;
}

namespace {

void write_proc_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

std::string enter_loopback_only_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Both ids are read before entering the user namespace, where they would show as the overflow
    // id until the maps are written.
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      return std::string("cannot create a network namespace: ") + std::strerror(errno);
    // The kernel refuses an unprivileged gid_map write until setgroups is denied, so this comes
    // first.
    write_proc_file("/proc/self/setgroups", "deny");
    // Maps a single id onto itself: uid 1000 gives "1000 1000 1".
    write_proc_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    write_proc_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no socket";
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  return ok ? "" : std::string("cannot bring loopback up: ") + std::strerror(err);
}

bool port_listens(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace vextrel::testing
