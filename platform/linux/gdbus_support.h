// Small helpers for the GDBus users of the Linux platform layer (the shortcuts portal and the
// application channel): each opens a session bus connection of its own, so that closing it
// ends everything it owned on the bus.
#pragma once

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vextrel::gdbus {

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the per-user socket
// $XDG_RUNTIME_DIR/bus; nothing when neither is there. (Unlike GLib's own lookup it never
// starts a bus of its own.)
inline std::optional<std::string> session_bus_address() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    const std::string socket = std::string(runtime) + "/bus";
    struct stat info {};
    if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
      return "unix:path=" + socket;
  }
  return std::nullopt;
}

// A new connection to the session bus, registered with the bus, or nothing with `error` set
// to the reason. Signals and method calls of objects it serves reach the thread-default main
// context of the calling thread.
inline GDBusConnection* open_session_bus(std::string& error) {
  const std::optional<std::string> address = session_bus_address();
  if (!address) {
    error = "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
    return nullptr;
  }
  GError* failure = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure);
  if (!bus) {
    error = "cannot reach the session bus: " + std::string(failure->message);
    g_error_free(failure);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// The text of a GError, which it frees.
inline std::string take_message(GError* error) {
  if (!error) return "";
  std::string text = error->message;
  g_error_free(error);
  return text;
}

// Whether a failed call's error is the bus's "nobody owns that name".
inline bool no_owner(const GError* error) {
  return error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                   g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
}

}  // namespace vextrel::gdbus
