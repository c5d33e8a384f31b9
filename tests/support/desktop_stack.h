// A desktop for tests of the tray application: a private X server, a private D-Bus session
// bus (no service activation, so nothing outside the test answers on it), the notification
// daemon dunst, a tray host, and dbus-monitor recording every notification sent.
//
// dunst's menu of a notification's actions goes through a dmenu stand-in, so that a test can
// choose an action as a user does.
//
// Tray hosts: gtk-sni-tray-standalone with its own StatusNotifierWatcher (the D-Bus tray
// that Qt registers with and exports its menu to over com.canonical.dbusmenu), trayer (an
// XEmbed tray), or none at all.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "vextrel_client/json_out.h"
#include "vextrel_platform/process.h"

namespace vextrel::testing {

// A notification as the bus carried it: when it was sent (seconds since the epoch, as
// dbus-monitor stamps it) and its body.
struct Notification {
  double time = 0;
  std::string body;
};

enum class TrayHost { sni, xembed, none };

class DesktopStack {
 public:
  // Starts everything and waits until the bus names (and the tray) are up; throws
  // std::runtime_error when a part does not come up.
  DesktopStack(const std::filesystem::path& dir, TrayHost host);
  ~DesktopStack();

  // Starts a tray host on a stack made with TrayHost::none (a panel that comes up late);
  // returns once it is up.
  void start_tray(TrayHost host);

  const std::string& display() const { return x_.display(); }
  const std::string& bus() const { return bus_; }
  // DISPLAY and DBUS_SESSION_BUS_ADDRESS, plus entries that keep desktop detection and
  // accessibility out of the way.
  std::vector<std::string> env() const;
  // What Vextrel runs with on this desktop for a user whose home is `home`: env(), HOME and
  // XDG_CONFIG_HOME in that home, the clip service at `api`, `browser` as the web browser
  // (when given) and no start at log-in.
  std::vector<std::string> app_env(const std::filesystem::path& home, const std::string& api,
                                   const std::filesystem::path& browser = {}) const;

  // Runs a program against this display and bus with a 20-second time-out.
  ProcessResult run(std::vector<std::string> argv) const;
  // busctl with --json=short against this bus; the parsed answer, or nothing on failure.
  std::optional<Json> busctl(std::vector<std::string> args) const;
  bool has_name(const std::string& name) const;

  // Chooses the action named `key` ("default" is a click on the notification) of a
  // notification on screen, through dunst's menu of actions, as a user does; dunst then
  // closes that notification. False when no notification on screen offered it.
  bool choose_notification_action(const std::string& key) const;

  // The bodies of every org.freedesktop.Notifications Notify call seen so far, in order.
  std::vector<std::string> notifications() const;
  std::vector<Notification> timed_notifications() const;
  // The body of the `nth` notification (from 1) that begins with `prefix`, once it has come;
  // nothing when it has not within `limit`.
  std::optional<std::string> notification(const std::string& prefix,
                                          std::chrono::milliseconds limit, size_t nth = 1) const;

 private:
  std::filesystem::path dir_;
  Xvfb x_;
  std::string bus_;
  std::unique_ptr<Program> daemon_, monitor_, dunst_, tray_;
};

// Writes a stand-in web browser at `path` that appends every address it is given to
// `opened`. xdg-open hands it what it opens when no desktop is named in the environment.
void write_browser_stand_in(const std::filesystem::path& path, const std::filesystem::path& opened);

}  // namespace vextrel::testing
