// A desktop for tests of the tray application: a private X server, a private D-Bus session
// bus (no service activation, so nothing outside the test answers on it), the notification
// daemon dunst, a tray host, and dbus-monitor recording every notification sent.
//
// Tray hosts: gtk-sni-tray-standalone with its own StatusNotifierWatcher (the D-Bus tray
// that Qt registers with and exports its menu to over com.canonical.dbusmenu), trayer (an
// XEmbed tray), or none at all.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "vextrel_client/json_out.h"
#include "vextrel_client/process.h"

namespace vextrel::testing {

// Polls `ready` every 100 ms until it holds or `limit` has passed.
bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& ready);

// A program of a test in a process group of its own, its standard output and error
// appended to a log file. The group is killed and reaped when the object goes away.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::vector<std::string>& env_overrides,
          const std::filesystem::path& log);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The exit status (128 + signal when a signal ended it) once the program has ended;
  // nothing when it still runs after `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  bool running() { return !wait_for(std::chrono::milliseconds(0)); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Moves this process into a network namespace of its own with only loopback up. Needs root
// or unprivileged user namespaces. Gives "" on success, else what failed.
std::string enter_loopback_only_network();

enum class TrayHost { sni, xembed, none };

class DesktopStack {
 public:
  // Starts everything and waits until the bus names (and the tray) are up; throws
  // std::runtime_error when a part does not come up.
  DesktopStack(const std::filesystem::path& dir, TrayHost host);
  ~DesktopStack();

  const std::string& display() const { return x_.display(); }
  const std::string& bus() const { return bus_; }
  // DISPLAY and DBUS_SESSION_BUS_ADDRESS, plus entries that keep desktop detection and
  // accessibility out of the way.
  std::vector<std::string> env() const;

  // Runs a program against this display and bus with a 20-second time-out.
  ProcessResult run(std::vector<std::string> argv) const;
  // busctl with --json=short against this bus; the parsed answer, or nothing on failure.
  std::optional<Json> busctl(std::vector<std::string> args) const;
  bool has_name(const std::string& name) const;

  // The bodies of every org.freedesktop.Notifications Notify call seen so far, in order.
  std::vector<std::string> notifications() const;

 private:
  std::filesystem::path dir_;
  Xvfb x_;
  std::string bus_;
  std::unique_ptr<Program> daemon_, monitor_, dunst_, tray_;
};

}  // namespace vextrel::testing
