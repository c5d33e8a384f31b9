/*
 * Starts one program with fork and execve, collects what it writes to its two output pipes, and
 * reaps it. A third pipe tells a failed start from a running tool: it delivers errno when execve
 * fails and closes by itself when execve succeeds. The parent then polls both outputs until they
 * close or the deadline passes, kills the whole process group in the second case, and waits for
 * the child's status.
 */
#include "vextrel_service/tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

extern char** environ;

namespace vextrel::service {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void make_pipe(Fd& r, Fd& w) {
  int p[2];
  // Close-on-exec is set as the pipe is made, so a program that another thread starts at the same
  // moment cannot inherit an end and hold it open.
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  r.fd = p[0];
  w.fd = p[1];
}

// The child's side between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const char* path, char* const* argv, int in_fd, int out_fd, int err_fd,
                             int keep_fd, pid_t parent, int error_pipe) {
#ifdef __linux__
  // Dies with the thread that started it. The parent may already be gone
  // before this took effect; then it ends at once.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
#endif
  ::setpgid(0, 0);
  // A blocked signal or an ignored SIGPIPE would pass through execve to the tool, so both are put
  // back to their defaults.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &fallback, nullptr);
  // The copies made by dup2 lack close-on-exec, so they stay open in the tool while the originals
  // close.
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(127);
  if (keep_fd >= 0) {
    // The flag is cleared in the child alone; the parent's descriptor keeps it, so other tools do
    // not inherit it.
    int flags = ::fcntl(keep_fd, F_GETFD);
    if (flags >= 0) ::fcntl(keep_fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  ::execve(path, argv, environ);
  int e = errno;
  ssize_t ignored = ::write(error_pipe, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

ProcessResult run_tool(const std::vector<std::string>& argv, const ToolOptions& options) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
  auto path = which(argv[0]);
  if (!path) throw std::system_error(ENOENT, std::generic_category(), argv[0]);
  std::vector<std::string> args = argv;
  std::vector<char*> c_args;
  // These pointers lead into args, which must not change until the fork. They are built before it
  // because the child may not allocate memory.
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);

  Fd devnull, out_r, out_w, err_r, err_w, fail_r, fail_w;
  devnull.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull.fd < 0) throw std::system_error(errno, std::generic_category(), "/dev/null");
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  make_pipe(fail_r, fail_w);  // carries errno when exec fails; closes on success

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0)
    exec_child(path->c_str(), c_args.data(), devnull.fd, out_w.fd, err_w.fd, options.keep_fd,
               parent, fail_w.fd);
  // Also set from here, so a kill of the group never misses the child.
  ::setpgid(pid, pid);
  // The parent must give up its write ends first: while it held them, the read of fail_r below
  // would not end after a successful exec, and the outputs would not reach their end.
  out_w.reset();
  err_w.reset();
  fail_w.reset();
  devnull.reset();

  int exec_error = 0;
  ssize_t got_error;
  do {
    got_error = ::read(fail_r.fd, &exec_error, sizeof exec_error);
  } while (got_error < 0 && errno == EINTR);
  // Nothing to read means that exec succeeded, or that the child left earlier with 127, which then
  // shows up as its exit code.
  if (got_error == static_cast<ssize_t>(sizeof exec_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(exec_error, std::generic_category(), argv[0]);
  }

  ProcessResult result;
  using Clock = std::chrono::steady_clock;
  const auto deadline = options.timeout
                            ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(*options.timeout))
                            : Clock::time_point::max();
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    int wait_ms = 1000;
    if (options.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      // The cast cuts fractions off, so one is added: with 1.4 ms left the count is 1 and poll
      // waits 2, waking after the deadline and not just before it.
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1000));
    }
    pollfd fds[2];
    int n = 0;
    if (out_open) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_open) fds[n++] = {err_r.fd, POLLIN, 0};
    int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    for (int i = 0; i < n; ++i) {
      // A hang-up is read as well: what is still in the pipe comes first, and then a read of 0
      // marks the stream as closed.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      const bool is_out = fds[i].fd == out_r.fd;
      if (got <= 0)
        (is_out ? out_open : err_open) = false;
      else
        (is_out ? result.out : result.err).append(buf, static_cast<size_t>(got));
    }
  }
  // The negative pid addresses the group, so helpers the tool started end too. The child is not
  // reaped yet, so its number cannot belong to another process.
  if (result.timed_out) ::kill(-pid, SIGKILL);

  int status = 0;
  for (;;) {
    if (!result.timed_out && options.timeout) {
      // Output closed but the tool may linger: keep honouring the deadline.
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid || (w < 0 && errno != EINTR)) break;
      if (Clock::now() >= deadline) {
        result.timed_out = true;
        ::kill(-pid, SIGKILL);
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    pid_t w = ::waitpid(pid, &status, 0);
    if (w == pid || (w < 0 && errno != EINTR)) break;
  }
  // A tool ended by a signal or by the timeout keeps the exit_code that ProcessResult starts with.
  if (WIFEXITED(status) && !result.timed_out) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace vextrel::service
