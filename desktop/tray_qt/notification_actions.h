// The buttons of our notifications: remembers each notice sent with buttons, and runs the
// action the user chose when the notification service reports it (ActionInvoked). Only
// signals of the service that owns org.freedesktop.Notifications are taken.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "vextrel_desktop/tray_menu.h"

namespace vextrel::desktop {

// The action names and labels to send with `notice`, in the service's list form
// (name, label, name, label, ...): its buttons, and "default" for a click on it.
QStringList notification_actions(const Notice& notice);

// The notices with buttons still on screen, by the id the service gave each. Any thread.
class SentNotices {
 public:
  void add(uint id, const Notice& notice);
  std::optional<Notice> find(uint id) const;
  void erase(uint id);

 private:
  mutable std::mutex mutex_;
  std::map<uint, Notice> sent_;
};

class NotificationActions : public QObject {
  Q_OBJECT

 public:
  using Handler = std::function<void(const Notice&, NoticeAction)>;

  // Listens on the session bus from the thread that makes it (the GUI thread), where
  // `handler` then runs for the notices in `sent`.
  NotificationActions(std::shared_ptr<SentNotices> sent, Handler handler);

 private slots:
  void action_invoked(uint id, const QString& key);
  void closed(uint id, uint reason);

 private:
  std::shared_ptr<SentNotices> sent_;
  Handler handler_;
};

}  // namespace vextrel::desktop
