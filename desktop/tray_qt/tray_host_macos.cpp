/*
 * Answers without waiting: found runs before when_tray_host returns.
 */
#include "tray_qt/tray_host.h"

namespace vextrel::desktop {

bool tray_host_present() { return true; }

void when_tray_host(QObject*, std::function<void()> found) { found(); }

}  // namespace vextrel::desktop
