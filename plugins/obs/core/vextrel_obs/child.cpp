#include "vextrel_obs/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace vextrel::obs {

namespace fs = std::filesystem;

Child::Child(const std::vector<std::string>& argv, const fs::path& output, const fs::path& errors) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program");
  std::vector<std::string> args = argv;
  std::vector<char*> c_args;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // OBS holds many descriptors that are not close-on-exec; the child gets none.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // A session of its own, so that signals meant for OBS's terminal or process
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
  int rc = posix_spawn(&pid_, c_args[0], &actions, &attr, c_args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), argv[0]);

  // posix_spawn returns once the child exists; its files may not be open yet.
  for (int i = 0; i < 500 && out_fd_ < 0; ++i) {
    out_fd_ = ::open(output.c_str(), O_RDONLY | O_CLOEXEC);
    if (out_fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Child::~Child() {
  if (!detached_ && !status_) kill(std::chrono::milliseconds(0));
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::vector<std::string> Child::read_lines() {
  std::vector<std::string> lines;
  if (out_fd_ < 0) return lines;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (auto& line : lines_.feed(std::string_view(buffer, static_cast<std::size_t>(n))))
      lines.push_back(std::move(line));
  }
  return lines;
}

std::optional<std::string> Child::read_rest() {
  return lines_.finish();
}

std::optional<int> Child::poll() {
  if (status_ || detached_) return status_;
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid_, &status, WNOHANG);
  } while (w < 0 && errno == EINTR);
  if (w == pid_)
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  else if (w < 0)
    status_ = -1;  // not our child any more
  return status_;
}

void Child::kill(std::chrono::milliseconds grace) {
  if (status_ || detached_ || pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!poll() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (status_) {
    ::kill(-pid_, SIGKILL);  // whatever it started in its session
    return;
  }
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = 128 + SIGKILL;
}

namespace {

std::string tail_of(const fs::path& path, std::size_t most) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec || size == 0) return "";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::size_t want = std::min<std::size_t>(size, most);
  std::string text(want, '\0');
  ssize_t n = ::pread(fd, text.data(), want, static_cast<off_t>(size - want));
  ::close(fd);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

fs::path fresh_name(const fs::path& dir) {
  std::string pattern = (dir / "run-XXXXXX").string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + pattern);
  ::close(fd);
  return pattern;
}

}  // namespace

RunEnd run_child(const std::vector<std::string>& argv, const fs::path& work_dir,
                 const RunOptions& options, const std::function<bool()>& stop,
                 const std::function<void(const std::string&)>& on_line) {
  RunEnd end;
  fs::path base;
  std::unique_ptr<Child> child;
  try {
    fs::create_directories(work_dir);
    base = fresh_name(work_dir);
    child = std::make_unique<Child>(argv, base.string() + ".out", base.string() + ".err");
  } catch (const std::exception& e) {
    end.error = e.what();
    std::error_code ec;
    if (!base.empty()) fs::remove(base, ec);
    return end;
  }
  auto deliver = [&] {
    for (const auto& line : child->read_lines()) on_line(line);
  };
  const auto started = options.now();
  for (;;) {
    deliver();
    if (auto status = child->poll()) {
      deliver();
      if (auto rest = child->read_rest()) on_line(*rest);
      end.how = RunEnd::How::exited;
      end.exit_status = status;
      break;
    }
    if (stop()) {
      if (options.detach_on_stop) {
        child->detach();
        end.how = RunEnd::How::detached;
        return end;  // its files stay: the child still writes them
      }
      child->kill();
      end.how = RunEnd::How::stopped;
      break;
    }
    if (options.now() - started >= options.limit) {
      child->kill();
      deliver();
      end.how = RunEnd::How::timed_out;
      break;
    }
    std::this_thread::sleep_for(options.poll);
  }
  end.errors_text = tail_of(base.string() + ".err", 2000);
  std::error_code ec;
  fs::remove(base.string() + ".out", ec);
  fs::remove(base.string() + ".err", ec);
  fs::remove(base, ec);
  return end;
}

void remove_old_runs(const fs::path& work_dir, std::chrono::hours age) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(work_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code item_ec;
    if (!it->is_regular_file(item_ec) || it->path().filename().string().rfind("run-", 0) != 0)
      continue;
    auto modified = it->last_write_time(item_ec);
    if (!item_ec && now - modified > age) fs::remove(it->path(), item_ec);
  }
}

}  // namespace vextrel::obs
