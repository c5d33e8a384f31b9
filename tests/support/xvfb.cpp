#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace vextrel::testing {
namespace {

constexpr int START_TIMEOUT_MS = 20000;

void stop_child(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGCONT);            // a frozen server must run to end
  for (int i = 0; i < 500; ++i) {  // up to 5 seconds for a clean exit
    // Anything but 0 ends the wait: the child's id once it is reaped, or -1 when there is no child
    // to wait for.
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// One start of the server: its display number, or nothing when it ended (or stayed silent)
// before naming one, with what it wrote to its standard error in `errors`.
std::optional<std::string> start_once(const std::string& program, pid_t& pid, std::string& errors) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  char log_name[] = "/tmp/vextrel-xvfb-XXXXXX";
  const int log = ::mkostemp(log_name, O_CLOEXEC);
  if (log >= 0) ::unlink(log_name);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  try {
    // Xvfb keeps only the write end of the pipe, where it reports its display number.
    pid = start_process({program, "-displayfd", std::to_string(fds[1]), "-noreset", "-nolisten",
                         "tcp", "-screen", "0", "640x480x24"},
                        null, null, log >= 0 ? log : null, {}, fds[1]);
  } catch (...) {
    for (int fd : {null, fds[0], fds[1], log})
      if (fd >= 0) ::close(fd);
    throw;
  }
  ::close(null);
  ::close(fds[1]);

  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
  while (number.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) break;
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') != std::string::npos) {
    if (log >= 0) ::close(log);
    return number.substr(0, number.find('\n'));
  }
  stop_child(pid);
  pid = -1;
  errors.clear();
  if (log >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::pread(log, buf, sizeof buf, static_cast<off_t>(errors.size()))) > 0)
      errors.append(buf, static_cast<size_t>(n));
    ::close(log);
  }
  return std::nullopt;
}

}  // namespace

// In full test runs, with many servers starting and ending at once, a server has now and then
// ended at once without naming a display. It is started again, up to three times in all, and
// reported with what it wrote when none of them starts.
Xvfb::Xvfb() {
  auto program = which("Xvfb");
  if (!program) throw std::runtime_error("Xvfb is not installed");
  std::string errors;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto number = start_once(*program, pid_, errors)) {
      display_ = ":" + *number;
      return;
    }
  }
  if (errors.size() > 2000) errors = errors.substr(errors.size() - 2000);
  throw std::runtime_error("Xvfb did not start: " + errors);
}

Xvfb::~Xvfb() {
  if (pid_ > 0) stop_child(pid_);
}

void Xvfb::freeze() {
  ::kill(pid_, SIGSTOP);
}

void Xvfb::thaw() {
  ::kill(pid_, SIGCONT);
}

ProcessResult Xvfb::run(const std::vector<std::string>& argv) const {
  ProcessOptions options;
  options.timeout = 20;
  options.env_overrides = {"DISPLAY=" + display_};
  return run_process(argv, options);
}

unsigned Xvfb::modifier_state() const {
  // Opens a connection of its own for each call and waits for the server's reply, so the server
  // must not be frozen.
  Display* display = XOpenDisplay(display_.c_str());
  if (!display) throw std::runtime_error("cannot open " + display_);
  XkbStateRec state{};
  XkbGetState(display, XkbUseCoreKbd, &state);
  XCloseDisplay(display);
  // The effective modifiers: keys held down together with latched and locked ones, so Caps Lock
  // shows without a key pressed.
  return state.mods;
}

}  // namespace vextrel::testing
