/*
 * Runs a child program with both output streams piped back. The constructor forks, waits until
 * exec has succeeded or failed, then starts two reader threads that fill the buffers under mutex_
 * and signal changed_, on which next_line and wait_until sleep. wait polls for the exit, records
 * status_, sets reaped_ and joins the readers, in that order. pid_ and status_ have no lock, so
 * wait, stop and send_signal belong on one thread.
 */
#include "support/monitored_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

extern char** environ;

namespace vextrel::testing {

namespace {

// Each name in changes is first dropped from the inherited variables, then the entries with a
// value are added. With "A=1" and "B", an inherited A is replaced and B disappears.
std::vector<std::string> child_env(const std::vector<std::string>& changes) {
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    bool changed = false;
    for (const auto& c : changes) changed = changed || name_of(c) == name_of(entry);
    if (!changed) env.push_back(entry);
  }
  for (const auto& c : changes) {
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  return env;
}

// The pointers lead into items, so it must outlive the result and stay unchanged; exec needs the
// closing null.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Follows the shell convention: a program ended by SIGTERM (15) gives 143.
int exit_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

MonitoredProcess::MonitoredProcess(std::vector<std::string> argv)
    : MonitoredProcess(std::move(argv), {}) {}

MonitoredProcess::MonitoredProcess(std::vector<std::string> argv, Options options) {
  if (argv.empty()) throw std::invalid_argument("no program to start");
  // Built before the fork, because allocating memory in the child before exec is not
  // async-signal-safe.
  std::vector<std::string> env = child_env(options.env);
  auto c_argv = c_strings(argv);
  auto c_envp = c_strings(env);

  int out[2], err[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come; a
    // changed parent id reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execvpe(c_argv[0], c_argv.data(), c_envp.data());
    // Reached only when exec failed; errno is saved before write can change it.
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(report[1]);
  // The report pipe closes on exec, so reading 0 bytes means the program started, while an errno
  // in it means chdir or exec failed. The parent's own write end had to be closed first, or this
  // read would never see the end.
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    ::close(out[0]);
    ::close(err[0]);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    pid_ = -1;
    throw std::system_error(exec_errno, std::generic_category(), "cannot start " + argv[0]);
  }
  out_reader_ = std::thread([this, fd = out[0]] { read_into(fd, false); });
  err_reader_ = std::thread([this, fd = err[0]] { read_into(fd, true); });
}

MonitoredProcess::~MonitoredProcess() {
  stop();
}

void MonitoredProcess::read_into(int fd, bool is_err) {
  char buf[4096];
  for (;;) {
    // A program that leaves children holding the pipe must not keep us reading:
    // once it has been reaped, a quiet pipe counts as ended.
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (reaped_) {
        std::lock_guard lock(mutex_);
        if (!is_err && !partial_.empty()) lines_.push_back(std::exchange(partial_, {}));
        if (!is_err) out_ended_ = true;
        changed_.notify_all();
        break;
      }
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Locked only after the read, so a slow pipe does not block lines() or next_line.
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      if (!is_err && !partial_.empty()) lines_.push_back(std::exchange(partial_, {}));
      if (!is_err) out_ended_ = true;
      changed_.notify_all();
      break;
    }
    if (is_err) {
      err_.append(buf, static_cast<size_t>(n));
    } else {
      partial_.append(buf, static_cast<size_t>(n));
      size_t end;
      // One read may hold several lines or part of one: "a", a line end and "bc" yield the line
      // "a" and keep "bc" for the next read.
      while ((end = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, end));
        partial_.erase(0, end + 1);
      }
    }
    changed_.notify_all();
  }
  ::close(fd);
}

MonitoredProcess::Lines MonitoredProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string MonitoredProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

std::optional<std::string> MonitoredProcess::next_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The end of output cuts the wait short, but lines still queued are handed out first.
  changed_.wait_for(lock, timeout, [&] { return next_ < lines_.size() || out_ended_; });
  if (next_ < lines_.size()) return lines_[next_++];
  return std::nullopt;
}

void MonitoredProcess::send_signal(int signal_number) {
  // Once the exit status is collected the system may reuse the pid, so nothing is sent after that.
  if (pid_ > 0 && !status_) ::kill(pid_, signal_number);
}

bool MonitoredProcess::wait_until(const std::function<bool(const Lines&)>& done,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // done runs with mutex_ held, so it must not call lines() or err(). The end of output does not
  // cut this wait short.
  return changed_.wait_for(lock, timeout, [&] { return done(lines_); });
}

std::optional<std::string> MonitoredProcess::wait_for_prefix(const std::string& prefix,
                                                             std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  wait_until(
      [&](const Lines& lines) {
        for (const auto& line : lines) {
          if (line.rfind(prefix, 0) == 0) {
            found = line;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::optional<int> MonitoredProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = exit_status(raw);
      break;
    }
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Set before the joins: a grandchild may keep a pipe open, and the readers give up on a quiet
  // pipe only once this is true.
  reaped_ = true;
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return status_;
}

int MonitoredProcess::stop(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  if (pid_ < 0) return -1;
  // The program leads its own process group; its children end with it.
  ::kill(-pid_, SIGTERM);
  if (auto s = wait(grace)) return *s;
  ::kill(-pid_, SIGKILL);
  auto s = wait(std::chrono::seconds(30));
  return s ? *s : -1;
}

}  // namespace vextrel::testing
