// The two dialogs as Qt widgets, on the GUI thread (Linux and the other X11 desktops).
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>

#include "tray_qt/qt_support.h"
#include "vextrel_desktop/app.h"

namespace vextrel::desktop {

std::optional<std::string> ask_text(const std::string& title, const std::string& prompt,
                                    const std::string& default_text) {
  // Stays nullopt on cancel, and also when no application object exists, because the work is then
  // not run.
  std::optional<std::string> result;
  on_gui_thread_blocking([&] {
    // Declared before the dialog, its child, so that the dialog is destroyed first; in the other
    // order the root would delete an object on the stack.
    auto root = dialog_root();
    QInputDialog dialog(root.get(), Qt::WindowStaysOnTopHint);
    dialog.setWindowTitle(q(title));
    dialog.setLabelText(q(prompt));
    dialog.setTextValue(q(default_text));
    // OK on an empty field gives an empty string, which callers can tell from the nullopt of a
    // cancel.
    if (dialog.exec() == QDialog::Accepted) result = dialog.textValue().toStdString();
  });
  return result;
}

std::optional<std::string> ask_folder(const std::string& title, const std::string& default_folder) {
  std::optional<std::string> result;
  on_gui_thread_blocking([&] {
    auto root = dialog_root();
    QString start = default_folder.empty() ? QDir::homePath() : q(default_folder);
    QString chosen = QFileDialog::getExistingDirectory(root.get(), q(title), start);
    // Qt returns an empty string when the chooser is cancelled.
    if (!chosen.isEmpty()) result = chosen.toStdString();
  });
  return result;
}

}  // namespace vextrel::desktop
