/*
 * Starts a private session bus, a monitor that logs Notify calls, dunst and, if asked for, a tray
 * host, each as a child process logging into one directory. The constructor brings them up in
 * order of need, bus first, and throws when one it waits for does not become ready. Queries then
 * run short command-line tools against that bus. Notifications are read back from the monitor's
 * log on each request, and menu choices pass through files shared with the dmenu script, so these
 * results live on disk and not in members.
 */
#include "support/desktop_stack.h"
#include "support/wait.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vextrel::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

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
  // "&amp;" comes last so that text is unescaped once only: "&amp;lt;" becomes "&lt;" and not "<".
  // Moving past each replacement keeps the "&" just written from being matched again.
  const std::vector<std::pair<std::string, std::string>> entities = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities)
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
  return text;
}

}  // namespace

DesktopStack::DesktopStack(const fs::path& dir, TrayHost host) : dir_(dir) {
  fs::create_directories(dir_);
  const fs::path socket = dir_ / "bus";
  std::string config = BUS_CONFIG;
  // 8 is the length of the placeholder "@SOCKET@".
  config.replace(config.find("@SOCKET@"), 8, socket.string());
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(dir_ / "bus.conf") << config;
  bus_ = "unix:path=" + socket.string();
  daemon_ = std::make_unique<Program>(
      std::vector<std::string>{"dbus-daemon", "--nofork",
                               "--config-file=" + (dir_ / "bus.conf").string()},
      std::vector<std::string>{}, dir_ / "dbus-daemon.log");
  if (!wait_until(10s, [&] { return has_name("org.freedesktop.DBus"); }))
    throw std::runtime_error("the session bus did not start");

  // Started ahead of dunst and the tray. The last two literals join into a single match rule.
  monitor_ = std::make_unique<Program>(
      std::vector<std::string>{"dbus-monitor", "--address", bus_,
                               "type='method_call',interface='org.freedesktop.Notifications',"
                               "member='Notify'"},
      std::vector<std::string>{}, dir_ / "notifications.log");
  // dunst's context menu of a notification's actions goes through a dmenu stand-in that picks
  // the line holding the text in dmenu.choice (see choose_notification_action).
  write_file(dir_ / "dmenu", "#!/bin/sh\ntee -a '" + (dir_ / "dmenu.log").string() +
                                 "' | grep -F -- \"$(cat '" + (dir_ / "dmenu.choice").string() +
                                 "')\" | head -n 1\n");
  // dunst executes the script, so it needs the execute bit.
  fs::permissions(dir_ / "dmenu", fs::perms::owner_all);
  write_file(dir_ / "dunstrc", "[global]\n    dmenu = " + (dir_ / "dmenu").string() + "\n");
  dunst_ = std::make_unique<Program>(
      std::vector<std::string>{"dunst", "-config", (dir_ / "dunstrc").string()}, env(),
      dir_ / "dunst.log");
  if (!wait_until(20s, [&] { return has_name("org.freedesktop.Notifications"); }))
    throw std::runtime_error("dunst did not take its bus name");

  start_tray(host);
}

void DesktopStack::start_tray(TrayHost host) {
  if (host == TrayHost::sni) {
    // Now and then gtk-sni-tray-standalone ends during its start-up (a pattern-match failure
    // on an answer it gets from the bus, logged in tray.log); it is started again, at most
    // three times. It counts as up once its watcher is on the bus and it still runs a moment
    // later.
    const std::string watcher = "org.kde.StatusNotifierWatcher";
    for (int attempt = 1;; ++attempt) {
      // Ends the previous attempt before the next one starts. Assignment alone would start the new
      // program while the old one could still hold the watcher name.
      tray_.reset();
      tray_ = std::make_unique<Program>(
          std::vector<std::string>{"gtk-sni-tray-standalone", "--watcher", "--size", "32"}, env(),
          dir_ / "tray.log");
      // Also stops waiting when the program ends, so a failed start does not use up the 30
      // seconds. The result is ignored because the checks below decide.
      wait_until(30s, [&] { return !tray_->running() || has_name(watcher); });
      if (tray_->running()) std::this_thread::sleep_for(1s);
      if (tray_->running() && has_name(watcher)) break;
      if (attempt == 3)
        throw std::runtime_error("gtk-sni-tray-standalone did not start its watcher");
    }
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

// The bus goes last, so its clients are ended while it is still there.
DesktopStack::~DesktopStack() {
  tray_.reset();
  dunst_.reset();
  monitor_.reset();
  daemon_.reset();
}

std::vector<std::string> DesktopStack::env() const {
  // The empty values mask what the tester's own desktop would pass on, so programs do not adapt to
  // it. An empty WAYLAND_DISPLAY and the xcb platform keep them on the X display.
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

std::vector<std::string> DesktopStack::app_env(const fs::path& home, const std::string& api,
                                               const fs::path& browser) const {
  std::vector<std::string> out = env();
  out.insert(out.end(), {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                         "VEXTREL_API=" + api, "VEXTREL_NO_AUTOSTART=1"});
  if (!browser.empty()) out.push_back("BROWSER=" + browser.string());
  return out;
}

void write_browser_stand_in(const fs::path& path, const fs::path& opened) {
  write_file(path, "#!/bin/sh\necho \"$1\" >> \"" + opened.string() + "\"\n");
  fs::permissions(path, fs::perms::owner_all);
}

ProcessResult DesktopStack::run(std::vector<std::string> argv) const {
  ProcessOptions o;
  o.timeout = 20;
  o.env_overrides = env();
  return run_process(argv, o);
}

// Gives nothing when the call fails or its output does not parse, and a default Json when it
// succeeds without output, so a method that returns no value is not taken for a failure.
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

// A failed call counts as false, which lets the constructor poll this before the bus accepts
// connections.
bool DesktopStack::has_name(const std::string& name) const {
  ProcessResult r =
      run({"busctl", "--address=" + bus_, "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
           "org.freedesktop.DBus", "NameHasOwner", "s", name});
  return r.exit_code == 0 && r.out.find("true") != std::string::npos;
}

// For key "open" the choice is ",open]", which matches "[12,open]" but not "[12,reopen]". True
// means that the menu offered the action, not that its effect has already happened.
bool DesktopStack::choose_notification_action(const std::string& key) const {
  // dunst lists each action as "#<label> (<app>) [<id>,<key>]".
  write_file(dir_ / "dmenu.choice", "," + key + "]");
  // The script appends to its log, so only text past this size belongs to the menu opened next.
  // The size must be taken before dunstctl runs.
  const size_t seen = read_file_or_empty(dir_ / "dmenu.log").size();
  if (run({"dunstctl", "context"}).exit_code != 0) return false;
  // dunst runs the menu after it has answered.
  return wait_until(10s, [&] {
    const std::string log = read_file_or_empty(dir_ / "dmenu.log");
    return log.size() > seen && log.find("," + key + "]", seen) != std::string::npos;
  });
}

std::vector<std::string> DesktopStack::notifications() const {
  std::vector<std::string> bodies;
  for (auto& n : timed_notifications()) bodies.push_back(std::move(n.body));
  return bodies;
}

// `nth` counts from 1, and notifications logged before the call count too. With "Saved a",
// "Failed", "Saved b", prefix "Saved" and nth 2 give "Saved b".
std::optional<std::string> DesktopStack::notification(const std::string& prefix,
                                                      std::chrono::milliseconds limit,
                                                      size_t nth) const {
  std::optional<std::string> found;
  wait_until(limit, [&] {
    // Starts at zero on each poll because the whole log is scanned again.
    size_t seen = 0;
    for (const auto& body : notifications())
      if (body.rfind(prefix, 0) == 0 && ++seen == nth) found = body;
    return found.has_value();
  });
  return found;
}

std::vector<Notification> DesktopStack::timed_notifications() const {
  // dbus-monitor prints a header line per call, with its time, and then the call's arguments
  // on lines of their own; the fourth string of a Notify call is its body (app name, icon,
  // summary, body).
  std::istringstream in(read_file_or_empty(dir_ / "notifications.log"));
  std::vector<Notification> out;
  std::string line;
  // Top-level strings seen in the current call; -1 means outside a call, where lines are skipped.
  int strings = -1;
  double time = 0;
  while (std::getline(in, line)) {
    if (line.find("member=Notify") != std::string::npos) {
      strings = 0;
      const size_t at = line.find(" time=");
      // 6 is the length of " time="; strtod stops at the blank after the number.
      time = at == std::string::npos ? 0 : std::strtod(line.c_str() + at + 6, nullptr);
      continue;
    }
    if (strings < 0) continue;
    // The three-space indent selects the call's direct arguments; strings nested in arrays are
    // indented further.
    const std::string prefix = "   string \"";
    if (line.rfind(prefix, 0) == 0) {
      if (++strings == 4) {
        std::string body = line.substr(prefix.size());
        // The closing quote is missing when the body continues on another log line; only its first
        // line is kept.
        if (!body.empty() && body.back() == '"') body.pop_back();
        out.push_back({time, unescape_markup(body)});
        // Ignores the remaining arguments, such as actions and hints, until the next header.
        strings = -1;
      }
    }
  }
  return out;
}

}  // namespace vextrel::testing
