/*
 * Starts a program with its standard output tied to a pipe, then hands that output back one line
 * at a time under a deadline. Bytes read from the pipe collect in a buffer that outlives each
 * call, so a read that brings several lines serves several calls. The reaped flag is shared by the
 * wait and the destructor and keeps the pid from being killed or waited for once the child is
 * collected.
 */
#include "support/child_lines.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vextrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

ChildLines::ChildLines(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Names are compared up to the first '=', so HOME=/tmp in `env` drops an inherited HOME=/root
    // and is appended below in its place.
    for (const auto& o : env) replaced = replaced || o.substr(0, o.find('=')) == name;
    if (!replaced) entries.push_back(entry);
  }
  entries.insert(entries.end(), env.begin(), env.end());
  std::vector<std::string> args = argv;
  // These arrays point into `args` and `entries`, which must stay unchanged until the spawn has
  // returned.
  std::vector<char*> c_args, c_env;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  for (auto& e : entries) c_env.push_back(e.data());
  c_env.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 copy on descriptor 1 lacks that
  // flag and survives.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, c_args.data(), c_env.data());
  // The parent must also drop its write end, or reads would never see end of output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  out_fd_ = fds[0];
  if (rc != 0) {
    ::close(out_fd_);
    throw std::runtime_error("cannot start " + args[0]);
  }
}

ChildLines::~ChildLines() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::optional<std::string> ChildLines::next_line(double timeout) {
  const auto deadline = after(timeout);
  for (;;) {
    // The buffer is searched before the clock, so a line already read is returned even with a zero
    // timeout.
    auto end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t got = ::read(out_fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(out_fd_);
      // Marks end of output; a last piece without a line end stays in the buffer and is not
      // returned.
      out_fd_ = -1;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

std::optional<int> ChildLines::wait(double timeout) {
  const auto deadline = after(timeout);
  while (!reaped_) {
    int status = 0;
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_ || (w < 0 && errno != EINTR)) {
      reaped_ = true;
      // A child ended by a signal leaves `exit_` empty, and later calls return the same result.
      if (w == pid_ && WIFEXITED(status)) exit_ = WEXITSTATUS(status);
      break;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_;
}

}  // namespace vextrel::testing
