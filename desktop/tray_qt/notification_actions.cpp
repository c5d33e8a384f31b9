/*
 * Turns a notice into the action list sent over D-Bus and routes the service's later signals back
 * to that notice. Sent notices wait in SentNotices under the id the service returned: a chosen
 * action looks up the id, matches the key and runs the handler, and a close signal drops the
 * entry. The list and the lookup must agree on the keys, with DEFAULT_ACTION standing for a click
 * on the notification itself.
 */
#include "tray_qt/notification_actions.h"

#include <QDBusConnection>

namespace vextrel::desktop {
namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
const QString DEFAULT_ACTION = QStringLiteral("default");
// A notification's buttons are remembered until it closes; a service that never says so
// must not make the list grow without end.
constexpr size_t MAX_REMEMBERED = 64;

}  // namespace

QStringList notification_actions(const Notice& notice) {
  QStringList out;
  if (notice.on_click) out << DEFAULT_ACTION << QStringLiteral("Open");
  for (const NoticeButton& b : notice.buttons)
    out << QString::fromStdString(b.key) << QString::fromStdString(b.label);
  return out;
}

void SentNotices::add(uint id, const Notice& notice) {
  // A notice with nothing to choose needs no lookup later, so it takes no place in the map.
  if (notice.buttons.empty() && !notice.on_click) return;
  std::lock_guard lock(mutex_);
  if (sent_.size() >= MAX_REMEMBERED) sent_.erase(sent_.begin());  // the oldest id
  sent_[id] = notice;
}

std::optional<Notice> SentNotices::find(uint id) const {
  std::lock_guard lock(mutex_);
  auto it = sent_.find(id);
  if (it == sent_.end()) return std::nullopt;
  // Returns a copy, so the caller can run the handler without the lock and a concurrent erase
  // cannot pull the notice away.
  return it->second;
}

void SentNotices::erase(uint id) {
  std::lock_guard lock(mutex_);
  sent_.erase(id);
}

NotificationActions::NotificationActions(std::shared_ptr<SentNotices> sent, Handler handler)
    : sent_(std::move(sent)), handler_(std::move(handler)) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.connect(SERVICE, PATH, SERVICE, QStringLiteral("ActionInvoked"), this,
              SLOT(action_invoked(uint, QString)));
  bus.connect(SERVICE, PATH, SERVICE, QStringLiteral("NotificationClosed"), this,
              SLOT(closed(uint, uint)));
}

void NotificationActions::action_invoked(uint id, const QString& key) {
  const std::optional<Notice> notice = sent_->find(id);
  if (!notice) return;  // not ours
  if (key == DEFAULT_ACTION) {
    if (notice->on_click) handler_(*notice, *notice->on_click);
    return;
  }
  const std::string name = key.toStdString();
  // The first button with this key wins; an unknown key does nothing.
  for (const NoticeButton& b : notice->buttons)
    if (b.key == name) return handler_(*notice, b.action);
}

void NotificationActions::closed(uint id, uint) { sent_->erase(id); }

}  // namespace vextrel::desktop
