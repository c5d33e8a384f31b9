#include "vextrel_platform/posix_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "posix/child_cpu_time.h"
#include "posix/child_priority.h"

extern char** environ;

namespace vextrel {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  r.fd = p[0];
  w.fd = p[1];
}

std::vector<std::string> build_env(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& o : overrides)
      if (o.substr(0, o.find('=')) == name) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv with the three given descriptors as its standard streams and
// `keep_fd` (when not -1) left open across exec. The child gets a process group
// of its own when `own_group` is set, and with `die_with_parent` the kernel
// kills it when the thread that started it ends, which includes this program
// dying (Linux). With `low_priority` it runs at the lowest CPU and I/O priority
// (ProcessOptions::low_priority).
pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd,
            const std::vector<std::string>& env_overrides, bool own_group, bool die_with_parent,
            int keep_fd = -1, bool low_priority = false) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
  auto path = which(argv[0]);
  if (!path) throw std::system_error(ENOENT, std::generic_category(), argv[0]);

  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = build_env(env_overrides);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  Fd report_r, report_w;  // carries errno when exec fails; closed by a successful exec
  make_pipe(report_r, report_w);
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    auto fail = [&](int err) {
      ssize_t ignored = ::write(report_w.fd, &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    };
    if (own_group && ::setpgid(0, 0) != 0) fail(errno);
#ifdef __linux__
    if (die_with_parent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      // The parent may have died before the request took effect.
      if (::getppid() != parent) ::_exit(127);
    }
#else
    (void)die_with_parent;
    (void)parent;
#endif
    if (low_priority) lower_child_priority();
    const int targets[3] = {0, 1, 2};
    const int sources[3] = {in_fd, out_fd, err_fd};
    for (int i = 0; i < 3; ++i) {
      if (sources[i] == targets[i]) {
        int flags = ::fcntl(targets[i], F_GETFD);
        if (flags >= 0) ::fcntl(targets[i], F_SETFD, flags & ~FD_CLOEXEC);
      } else if (::dup2(sources[i], targets[i]) < 0) {
        fail(errno);
      }
    }
    if (keep_fd >= 0) {
      int flags = ::fcntl(keep_fd, F_GETFD);
      if (flags < 0 || ::fcntl(keep_fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) fail(errno);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path->c_str(), c_args.data(), c_env.data());
    fail(errno);
  }
  // Also set from here, so that a kill of the group right after this returns
  // cannot miss the child (it may not have run its own setpgid yet).
  if (own_group) ::setpgid(pid, pid);
  report_w.reset();
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report_r.fd, &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(err, std::generic_category(), argv[0]);
  }
  return pid;
}

}  // namespace

std::vector<std::string> search_path_folders(std::string_view path_value) {
  std::vector<std::string> folders;
  size_t start = 0;
  while (start <= path_value.size()) {
    size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    if (end > start) folders.emplace_back(path_value.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

std::string executable_file_name(std::string_view stem) {
  return std::string(stem);
}

bool is_executable(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

std::optional<std::string> which(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto executable = [](const std::string& p) { return is_executable(p); };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  std::string paths = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= paths.size()) {
    size_t end = paths.find(':', start);
    if (end == std::string::npos) end = paths.size();
    std::string dir = paths.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

pid_t start_process(const std::vector<std::string>& argv, int in, int out, int err,
                    const std::vector<std::string>& env_overrides, int keep_fd) {
  return spawn(argv, in, out, err, env_overrides, true, true, keep_fd);
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  pid_t pid = -1;
  if (options.capture_output) {
    make_pipe(in_r, in_w);
    make_pipe(out_r, out_w);
    make_pipe(err_r, err_w);
    pid = spawn(argv, in_r.fd, out_w.fd, err_w.fd, options.env_overrides, true, true,
                options.keep_fd, options.low_priority);
  } else {
    Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (devnull.fd < 0) throw std::system_error(errno, std::generic_category(), "/dev/null");
    pid = spawn(argv, devnull.fd, 1, 2, options.env_overrides, true, true, options.keep_fd,
                options.low_priority);
  }
  in_r.reset();
  out_w.reset();
  err_w.reset();

  // Feed standard input from a thread so a child that writes a lot before
  // reading cannot deadlock us.
  std::thread feeder;
  if (options.stdin_data) {
    int fd = in_w.fd;
    in_w.fd = -1;
    feeder = std::thread([fd, data = *options.stdin_data] {
      // A child that exits without reading all of its input must not raise
      // SIGPIPE, which would end this whole program. Blocked here, the signal
      // stays pending on this thread and is dropped when the thread ends.
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  } else {
    in_w.reset();
  }

  ProcessResult result;
  using Clock = std::chrono::steady_clock;
  const auto deadline = options.timeout
                            ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(*options.timeout))
                            : Clock::time_point::max();
  const bool limited = options.timeout || options.cpu_timeout || options.may_run;
  auto next_cpu_check = Clock::now();
  auto next_pause_check = Clock::now();
  bool paused = false;
  // Pauses or resumes the child's group as `may_run` says, every PAUSE_CHECK_INTERVAL.
  auto pace = [&](Clock::time_point now) {
    if (!options.may_run || now < next_pause_check) return;
    next_pause_check = now + PAUSE_CHECK_INTERVAL;
    const bool pause = !options.may_run();
    if (pause != paused && ::kill(-pid, pause ? SIGSTOP : SIGCONT) == 0) paused = pause;
  };
  // True once a limit is reached (and the child's group killed); looks at the processor time
  // every CPU_TIME_CHECK_INTERVAL.
  auto limit_reached = [&] {
    const auto now = Clock::now();
    if (now >= deadline) {
      result.timed_out = true;
    } else if (options.cpu_timeout && now >= next_cpu_check) {
      next_cpu_check = now + CPU_TIME_CHECK_INTERVAL;
      const auto used = child_cpu_seconds(pid);
      if (used && *used > *options.cpu_timeout) result.timed_out = result.cpu_timed_out = true;
    }
    if (result.timed_out) {
      ::kill(-pid, SIGKILL);
    } else {
      pace(now);
    }
    return result.timed_out;
  };
  // How long to wait for output before looking at the limits and the pacing again.
  auto wait_ms = [&]() -> int {
    if (!limited) return -1;
    auto next = std::min(deadline, options.cpu_timeout ? next_cpu_check : deadline);
    if (options.may_run) next = std::min(next, next_pause_check);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count() + 1, 1, 1000));
  };
  bool out_open = options.capture_output, err_open = options.capture_output;
  char buf[65536];
  while (out_open || err_open) {
    if (limited && limit_reached()) break;
    pollfd fds[2];
    int n = 0;
    if (out_open) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_open) fds[n++] = {err_r.fd, POLLIN, 0};
    int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms());
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      bool is_out = fds[i].fd == out_r.fd;
      if (got <= 0) {
        (is_out ? out_open : err_open) = false;
      } else {
        (is_out ? result.out : result.err).append(buf, static_cast<size_t>(got));
      }
    }
  }

  int status = 0;
  for (;;) {
    if (!result.timed_out && limited) {
      // Output closed (or not captured) but the child may go on: keep honouring the limits.
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) break;
      if (limit_reached()) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    pid_t w = ::waitpid(pid, &status, 0);
    if (w == pid || (w < 0 && errno != EINTR)) break;
  }
  // Whatever the child left behind in its group is not left stopped.
  if (paused) ::kill(-pid, SIGCONT);
  if (feeder.joinable()) feeder.join();
  if (WIFEXITED(status) && !result.timed_out) result.exit_code = WEXITSTATUS(status);
  return result;
}

void spawn_detached(const std::vector<std::string>& argv) {
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  // Not tied to this program: a browser or file opener may outlive it.
  pid_t pid = spawn(argv, devnull.fd, devnull.fd, devnull.fd, {}, true, false);
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

struct ChildProcess::State {
  pid_t pid = -1;
  Fd output;  // read as the child writes it
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::filesystem::path& output,
                           const std::filesystem::path& errors)
    : state_(std::make_unique<State>()) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program");
  std::vector<std::string> args = argv;
  auto c_args = c_strings(args);

  // The files are opened here, so that a folder that cannot take them is an error of the
  // start and the output can be read from the first byte on.
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.fd < 0) throw std::system_error(errno, std::generic_category(), "/dev/null");
  Fd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.fd < 0) throw std::system_error(errno, std::generic_category(), output.string());
  Fd err(::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (err.fd < 0) throw std::system_error(errno, std::generic_category(), errors.string());
  state_->output.fd = ::open(output.c_str(), O_RDONLY | O_CLOEXEC);
  if (state_->output.fd < 0)
    throw std::system_error(errno, std::generic_category(), output.string());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null_in.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd, 2);
  // A host program (OBS) holds many descriptors that are not close-on-exec; the child gets
  // none of them.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // A session of its own, so that signals meant for this program's terminal or process
  // group do not reach it, with default signal handling and nothing blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = ::posix_spawn(&state_->pid, c_args[0], &actions, &attr, c_args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), argv[0]);
}

ChildProcess::~ChildProcess() {
  if (!detached_ && !status_) kill(std::chrono::milliseconds(0));
}

std::string ChildProcess::read_output() {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(state_->output.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<int> ChildProcess::poll() {
  if (status_ || detached_) return status_;
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(state_->pid, &status, WNOHANG);
  } while (w < 0 && errno == EINTR);
  if (w == state_->pid)
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  else if (w < 0)
    status_ = -1;  // not our child any more
  return status_;
}

void ChildProcess::kill(std::chrono::milliseconds grace) {
  const pid_t pid = state_->pid;
  if (status_ || detached_ || pid <= 0) return;
  ::kill(-pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!poll() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(-pid, SIGKILL);  // whatever it started in its session, or the child itself
  if (status_) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = 128 + SIGKILL;
}

void ChildProcess::detach() {
  detached_ = true;
}

}  // namespace vextrel
