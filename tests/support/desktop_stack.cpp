#include "support/desktop_stack.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace vextrel::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

Program::Program(const std::vector<std::string>& argv,
                 const std::vector<std::string>& env_overrides, const fs::path& log) {
  auto path = which(argv.at(0));
  if (!path) throw std::system_error(ENOENT, std::generic_category(), argv[0]);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e), name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& o : env_overrides) replaced = replaced || o.rfind(name, 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), env_overrides.begin(), env_overrides.end());
  std::vector<std::string> args = argv;
  std::vector<char*> c_args, c_env;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  for (auto& e : env) c_env.push_back(e.data());
  c_env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  int rc = posix_spawn(&pid_, path->c_str(), &actions, &attr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), argv[0]);
}

Program::~Program() {
  ::kill(-pid_, SIGKILL);  // the group: helpers the program started go too
  if (!status_)
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::optional<int> Program::wait_for(std::chrono::milliseconds limit) {
  wait_until(limit, [&] {
    if (status_) return true;
    int status = 0;
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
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

std::string read_all(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A session bus that starts no services: only the test's programs answer on it.
const char* const BUS_CONFIG = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

std::string unescape_markup(std::string text) {
  const std::vector<std::pair<std::string, std::string>> entities = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities)
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::string enter_loopback_only_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      return std::string("cannot create a network namespace: ") + std::strerror(errno);
    write_proc_file("/proc/self/setgroups", "deny");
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
  int err = errno;
  ::close(fd);
  return ok ? "" : std::string("cannot bring loopback up: ") + std::strerror(err);
}

DesktopStack::DesktopStack(const fs::path& dir, TrayHost host) : dir_(dir) {
  fs::create_directories(dir_);
  const fs::path socket = dir_ / "bus";
  std::string config = BUS_CONFIG;
  config.replace(config.find("@SOCKET@"), 8, socket.string());
  std::ofstream(dir_ / "bus.conf") << config;
  bus_ = "unix:path=" + socket.string();
  daemon_ = std::make_unique<Program>(
      std::vector<std::string>{"dbus-daemon", "--nofork",
                               "--config-file=" + (dir_ / "bus.conf").string()},
      std::vector<std::string>{}, dir_ / "dbus-daemon.log");
  if (!wait_until(10s, [&] { return has_name("org.freedesktop.DBus"); }))
    throw std::runtime_error("the session bus did not start");

  monitor_ = std::make_unique<Program>(
      std::vector<std::string>{"dbus-monitor", "--address", bus_,
                               "type='method_call',interface='org.freedesktop.Notifications',"
                               "member='Notify'"},
      std::vector<std::string>{}, dir_ / "notifications.log");
  dunst_ = std::make_unique<Program>(std::vector<std::string>{"dunst"}, env(), dir_ / "dunst.log");
  if (!wait_until(20s, [&] { return has_name("org.freedesktop.Notifications"); }))
    throw std::runtime_error("dunst did not take its bus name");

  if (host == TrayHost::sni) {
    tray_ = std::make_unique<Program>(
        std::vector<std::string>{"gtk-sni-tray-standalone", "--watcher", "--size", "32"}, env(),
        dir_ / "tray.log");
    if (!wait_until(30s, [&] { return has_name("org.kde.StatusNotifierWatcher"); }))
      throw std::runtime_error("gtk-sni-tray-standalone did not start its watcher");
  } else if (host == TrayHost::xembed) {
    tray_ = std::make_unique<Program>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                 "request", "--height", "32"},
        env(), dir_ / "tray.log");
    // trayer owns the X selection of the system tray once it is ready.
    if (!wait_until(30s, [&] {
          ProcessResult r = run({"xdotool", "search", "--class", "trayer"});
          return r.exit_code == 0 && !r.out.empty();
        }))
      throw std::runtime_error("trayer did not start");
  }
}

DesktopStack::~DesktopStack() {
  tray_.reset();
  dunst_.reset();
  monitor_.reset();
  daemon_.reset();
}

std::vector<std::string> DesktopStack::env() const {
  return {"DISPLAY=" + display(),
          "DBUS_SESSION_BUS_ADDRESS=" + bus_,
          "XDG_CURRENT_DESKTOP=",
          "XDG_SESSION_DESKTOP=",
          "DESKTOP_SESSION=",
          "KDE_FULL_SESSION=",
          "GNOME_DESKTOP_SESSION_ID=",
          "WAYLAND_DISPLAY=",
          "NO_AT_BRIDGE=1",
          "QT_QPA_PLATFORM=xcb",
          "QT_ACCESSIBILITY=0"};
}

ProcessResult DesktopStack::run(std::vector<std::string> argv) const {
  ProcessOptions o;
  o.timeout = 20;
  o.env_overrides = env();
  return run_process(argv, o);
}

std::optional<Json> DesktopStack::busctl(std::vector<std::string> args) const {
  args.insert(args.begin(), {"busctl", "--address=" + bus_, "--json=short"});
  ProcessResult r = run(args);
  if (r.exit_code != 0) return std::nullopt;
  if (r.out.find_first_not_of(" \n") == std::string::npos) return Json();
  try {
    return parse_json(r.out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool DesktopStack::has_name(const std::string& name) const {
  ProcessResult r =
      run({"busctl", "--address=" + bus_, "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
           "org.freedesktop.DBus", "NameHasOwner", "s", name});
  return r.exit_code == 0 && r.out.find("true") != std::string::npos;
}

std::vector<std::string> DesktopStack::notifications() const {
  // dbus-monitor prints each call's arguments on lines of their own; the fourth string of a
  // Notify call is its body (app name, icon, summary, body).
  std::istringstream in(read_all(dir_ / "notifications.log"));
  std::vector<std::string> bodies;
  std::string line;
  int strings = -1;
  while (std::getline(in, line)) {
    if (line.find("member=Notify") != std::string::npos) {
      strings = 0;
      continue;
    }
    if (strings < 0) continue;
    const std::string prefix = "   string \"";
    if (line.rfind(prefix, 0) == 0) {
      if (++strings == 4) {
        std::string body = line.substr(prefix.size());
        if (!body.empty() && body.back() == '"') body.pop_back();
        bodies.push_back(unescape_markup(body));
        strings = -1;
      }
    }
  }
  return bodies;
}

}  // namespace vextrel::testing
