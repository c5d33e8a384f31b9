// What the Qt front-end's files share: text conversion, work handed to the GUI thread, the
// owner window of dialogs and the icon as a QImage.
#pragma once

#include <QCoreApplication>
#include <QImage>
#include <QString>
#include <QThread>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

namespace vextrel::desktop {

inline QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// Runs `work` on the GUI thread and waits for it; at once when already there. Nothing
// happens when no tray application runs.
inline void on_gui_thread_blocking(const std::function<void()>& work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  if (QThread::currentThread() == app->thread()) {
    work();
    return;
  }
  QMetaObject::invokeMethod(app, work, Qt::BlockingQueuedConnection);
}

// Runs `work` on the GUI thread: at once when already there, else queued without waiting.
inline void on_gui_thread(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  if (QThread::currentThread() == app->thread())
    work();
  else
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

// The hidden, top-most window that owns a dialog; destroyed with it.
inline std::unique_ptr<QWidget> dialog_root() {
  auto root = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
  root->setAttribute(Qt::WA_DontShowOnScreen);
  return root;
}

// The tray image of tray_icon_rgba() as a QImage (ARGB32).
QImage tray_icon_image();

}  // namespace vextrel::desktop
