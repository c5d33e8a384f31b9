// Whether the desktop has a system tray for our icon, and a wait for one that comes later.
//
// Qt chooses how it draws a tray icon once per process, when it makes the first one (or is
// asked whether a tray is available): through a StatusNotifierItem host on the session bus
// when one is registered at that moment, else as an XEmbed icon. An icon made before a
// StatusNotifierItem host runs is never handed to it. At log-in the panel often comes up after
// Vextrel, so the icon is made only once a tray is there.
//
//   Linux: a StatusNotifierItem host registered with org.kde.StatusNotifierWatcher, or an
//     XEmbed tray that owns the X selection _NET_SYSTEM_TRAY_S<screen>.
//   macOS: the menu bar is always there.
#pragma once

#include <functional>

class QObject;

namespace vextrel::desktop {

// Whether a tray is there now. Asks the session bus with a time limit of a second. GUI thread.
bool tray_host_present();

// Calls `found` once, on the GUI thread, when a tray comes up; looks once a second without
// blocking the GUI thread. The wait ends with `owner`.
void when_tray_host(QObject* owner, std::function<void()> found);

}  // namespace vextrel::desktop
