// The tray front-end on Qt (Linux and macOS): the icon, the menu drawn from the tray model,
// notifications and the event loop.
#include <QActionGroup>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tray_qt/notification_actions.h"
#include "tray_qt/qt_support.h"
#include "tray_qt/tray_host.h"
#include "vextrel_desktop/app.h"

namespace vextrel::desktop {
namespace {

const QString NOTIFICATIONS = QStringLiteral("org.freedesktop.Notifications");

// A menu label: "&" would mark a mnemonic.
QString label(const std::string& text) {
  return q(text).replace('&', "&&");
}

}  // namespace

QImage tray_icon_image() {
  const std::vector<unsigned char> rgba = tray_icon_rgba();
  QImage image(ICON_SIZE, ICON_SIZE, QImage::Format_ARGB32);
  for (int y = 0; y < ICON_SIZE; ++y)
    for (int x = 0; x < ICON_SIZE; ++x) {
      const unsigned char* p = &rgba[(y * ICON_SIZE + x) * 4];
      image.setPixel(x, y, qRgba(p[0], p[1], p[2], p[3]));
    }
  return image;
}

// The notification worker's queue. The worker starts with the first notification and
// stays for the rest of the run.
struct Notifier {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Notice> queue;
  bool started = false;
  bool closed = false;
  // What the notification service offers (worker): body markup, buttons.
  std::optional<bool> markup;
  bool actions = false;
  std::shared_ptr<SentNotices> sent = std::make_shared<SentNotices>();
};

struct App::Tray {
  std::unique_ptr<QApplication> qt;
  std::unique_ptr<QSystemTrayIcon> icon;  // made once the desktop has a tray (tray_host.h)
  std::unique_ptr<QMenu> menu;
  std::unique_ptr<NotificationActions> buttons;  // the notifications' buttons
  std::vector<std::unique_ptr<QMenu>> submenus;
  // Each item of the model in menu order, depth first, with the action that draws it.
  std::vector<QAction*> actions;
  QString tooltip;

  // Builds `items` into `into` once; the menu keeps this shape for good.
  void build(App& app, QMenu* into, const std::vector<TrayItem>& items) {
    QActionGroup* group = nullptr;
    for (const TrayItem& item : items) {
      QAction* action = nullptr;
      if (item.kind == TrayItem::Kind::separator) {
        action = into->addSeparator();
      } else if (item.kind == TrayItem::Kind::submenu) {
        submenus.push_back(std::make_unique<QMenu>(label(item.label)));
        QMenu* sub = submenus.back().get();
        action = into->addMenu(sub);
        QObject::connect(sub, &QMenu::aboutToShow, [&app] { app.refresh(); });
        actions.push_back(action);
        build(app, sub, item.items);
        continue;
      } else if (item.action == TrayAction::quit) {
        action = into->addAction(label(item.label), [] { QCoreApplication::quit(); });
      } else {
        // An item's action and value never change; only its label and states do.
        action = into->addAction(label(item.label), [&app, item] { app.perform(item); });
      }
      if (item.checkable) {
        action->setCheckable(true);
        if (item.radio) {
          if (!group) {
            group = new QActionGroup(into);
            group->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
          }
          group->addAction(action);
        }
      }
      if (item.is_default) into->setDefaultAction(action);
      actions.push_back(action);
    }
  }

  // Sets every action's label and states from `items`, in the order of build().
  void update(const std::vector<TrayItem>& items, size_t& at) {
    for (const TrayItem& item : items) {
      QAction* action = actions.at(at++);
      if (item.kind != TrayItem::Kind::separator) {
        action->setText(label(item.label));
        action->setEnabled(item.enabled);
        action->setVisible(item.visible);
        if (item.checkable) action->setChecked(item.checked);
      }
      if (item.kind == TrayItem::Kind::submenu) update(item.items, at);
    }
  }

  // Makes the icon, with the menu, and shows it. GUI thread.
  void show_icon(App& app) {
    icon = std::make_unique<QSystemTrayIcon>(QIcon(QPixmap::fromImage(tray_icon_image())));
    icon->setToolTip(tooltip);
    QObject::connect(icon.get(), &QSystemTrayIcon::activated,
                     [&app](QSystemTrayIcon::ActivationReason why) {
                       if (why == QSystemTrayIcon::Trigger) app.clip_that();
                     });
    icon->setContextMenu(menu.get());
    icon->show();
  }

  // Notifications go out from a worker of their own: asking the bus whether a notification
  // service runs, and its capabilities, are blocking D-Bus calls that must not stall the menu.
  std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>();
};

void App::TrayDelete::operator()(Tray* tray) const {
  if (tray) {
    std::lock_guard lock(tray->notifier->mutex);
    tray->notifier->closed = true;
    tray->notifier->wake.notify_all();
  }
  delete tray;
}

namespace {

// Sends one notification through the desktop's notification service when it is on the
// session bus; false when there is none (or it could not be sent).
bool send_notification(Notifier& n, const Notice& notice) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  QDBusConnectionInterface* names = bus.isConnected() ? bus.interface() : nullptr;
  if (!names || !names->isServiceRegistered(NOTIFICATIONS).value()) return false;
  if (!n.markup) {
    QDBusMessage ask = QDBusMessage::createMethodCall(
        NOTIFICATIONS, "/org/freedesktop/Notifications", NOTIFICATIONS, "GetCapabilities");
    QDBusMessage caps = bus.call(ask, QDBus::Block, 2000);
    if (caps.type() == QDBusMessage::ReplyMessage && !caps.arguments().isEmpty()) {
      const QStringList list = caps.arguments().at(0).toStringList();
      n.markup = list.contains("body-markup");
      n.actions = list.contains("actions");
    }
  }
  const QString text = q(notice.text);
  QString body = n.markup.value_or(true) ? text.toHtmlEscaped() : text;
  const QStringList actions = n.actions ? notification_actions(notice) : QStringList();
  QDBusMessage m = QDBusMessage::createMethodCall(NOTIFICATIONS, "/org/freedesktop/Notifications",
                                                  NOTIFICATIONS, "Notify");
  m << QStringLiteral("Vextrel") << 0u << QString() << QStringLiteral("Vextrel") << body
    << actions << QVariantMap() << -1;
  if (actions.isEmpty()) return bus.send(m);
  // The id the service gives it ties the buttons' signals to this notice.
  QDBusMessage reply = bus.call(m, QDBus::Block, 5000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  n.sent->add(reply.arguments().at(0).toUInt(), notice);
  return true;
}

}  // namespace

void App::tray_notify(const Notice& notice) {
  if (!icon) return;
  std::shared_ptr<Notifier> n = icon->notifier;
  std::lock_guard lock(n->mutex);
  n->queue.push_back(notice);
  n->wake.notify_one();
  if (n->started) return;
  n->started = true;
  std::thread([this, n] {
    for (;;) {
      Notice notice;
      {
        std::unique_lock lock(n->mutex);
        n->wake.wait(lock, [&] { return n->closed || !n->queue.empty(); });
        if (n->closed) return;
        notice = std::move(n->queue.front());
        n->queue.pop_front();
      }
      if (send_notification(*n, notice)) continue;
      const QString text = q(notice.text);
      // No notification service: the tray icon's balloon, drawn on the GUI thread.
      on_gui_thread([this, text] {
        if (icon && icon->icon && icon->icon->isVisible())
          icon->icon->showMessage("Vextrel", text);
      });
    }
  }).detach();
}

void App::tray_update() {
  if (!icon) return;
  on_gui_thread([this] {
    Tray& t = *icon;
    const TrayState state = tray_state();
    const QString tip = q(tray_tooltip(state.status));
    if (tip != t.tooltip) {
      t.tooltip = tip;
      if (t.icon) t.icon->setToolTip(tip);
    }
    size_t at = 0;
    t.update(tray_menu(state), at);
  });
}

bool App::tray_show() {
  Tray& t = *icon;
  if (tray_host_present()) {
    t.show_icon(*this);
    return true;
  }
  when_tray_host(t.menu.get(), [this] { icon->show_icon(*this); });
  return false;
}

int App::run(bool background) {
  static int argc = 1;
  static char name[] = "Vextrel";
  static char* argv[] = {name, nullptr};
  std::unique_ptr<Tray, TrayDelete> tray(new Tray);
  tray->qt = std::make_unique<QApplication>(argc, argv);
  QApplication::setApplicationName("Vextrel");
  QApplication::setQuitOnLastWindowClosed(false);  // closing a dialog must not end the tray

  Tray& t = *tray;
  t.tooltip = "Vextrel";  // until the first status change
  t.menu = std::make_unique<QMenu>();
  t.build(*this, t.menu.get(), tray_menu(tray_state()));
  QObject::connect(t.menu.get(), &QMenu::aboutToShow, [this] { refresh(); });
  t.buttons = std::make_unique<NotificationActions>(
      t.notifier->sent, [this](const Notice& notice, NoticeAction action) { perform(notice, action); });

  icon = std::move(tray);
  refresh();
  QMetaObject::invokeMethod(
      icon->qt.get(), [this, background] { setup(background); }, Qt::QueuedConnection);
  return QApplication::exec();
}

}  // namespace vextrel::desktop
