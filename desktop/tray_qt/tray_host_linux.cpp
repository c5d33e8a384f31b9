/*
 * Tells whether a tray can take the icon by trying two sources: the owner of an X selection, then
 * a property of the StatusNotifier watcher read over D-Bus. tray_host_present asks the bus with a
 * blocking call, while when_tray_host repeats the same checks from a timer with asynchronous
 * calls. The first positive answer stops the timer and runs the callback.
 */
#include "tray_qt/tray_host.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QTimer>
#include <memory>
#include <string>

// Last: Xlib defines macros (None, Bool, Status) that Qt's headers must not see.
#include <X11/Xlib.h>

namespace vextrel::desktop {
namespace {

const QString WATCHER = QStringLiteral("org.kde.StatusNotifierWatcher");

QDBusMessage host_registered_question() {
  QDBusMessage m = QDBusMessage::createMethodCall(WATCHER, QStringLiteral("/StatusNotifierWatcher"),
                                                  QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("Get"));
  // Properties.Get takes an interface name and a property name; the watcher's interface is named
  // like its service, so WATCHER serves for both.
  m << WATCHER << QStringLiteral("IsStatusNotifierHostRegistered");
  return m;
}

bool answer_says_registered(const QDBusMessage& answer) {
  // An error reply, which includes a timeout, counts as no host.
  if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return false;
  // Get wraps the value in a D-Bus variant, which has to be unwrapped before the bool can be read.
  return answer.arguments().at(0).value<QDBusVariant>().variant().toBool();
}

// An XEmbed tray on the display Qt draws on (none on Wayland).
bool xembed_tray_present() {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = x11 ? x11->display() : nullptr;
  if (!display) return false;
  // Each screen has its own selection: for screen 0 the name is _NET_SYSTEM_TRAY_S0.
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  const Atom selection = XInternAtom(display, name.c_str(), False);
  return XGetSelectionOwner(display, selection) != None;
}

}  // namespace

bool tray_host_present() {
  if (xembed_tray_present()) return true;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  return answer_says_registered(bus.call(host_registered_question(), QDBus::Block, 1000));
}

void when_tray_host(QObject* owner, std::function<void()> found) {
  auto* timer = new QTimer(owner);
  // True while a question is out. An answer may take 5 seconds and the timer fires each second, so
  // ticks in between look only for an XEmbed tray.
  auto asking = std::make_shared<bool>(false);
  auto done = [timer, found] {
    // An XEmbed tray can turn up while a bus question is still out; its late answer then finds the
    // timer stopped and must not call found again.
    if (!timer->isActive()) return;  // found already
    timer->stop();
    // Deferred, because this runs inside a signal of the timer or of its child, which must outlive
    // the call.
    timer->deleteLater();
    found();
  };
  QObject::connect(timer, &QTimer::timeout, timer, [timer, asking, done] {
    if (xembed_tray_present()) return done();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (*asking || !bus.isConnected()) return;
    *asking = true;
    // Child of the timer, itself a child of owner, so a pending question ends with them.
    auto* call = new QDBusPendingCallWatcher(bus.asyncCall(host_registered_question(), 5000), timer);
    QObject::connect(call, &QDBusPendingCallWatcher::finished, timer,
                     [asking, done](QDBusPendingCallWatcher* call) {
                       call->deleteLater();
                       *asking = false;
                       if (answer_says_registered(call->reply())) done();
                     });
  });
  timer->start(1000);
}

}  // namespace vextrel::desktop
