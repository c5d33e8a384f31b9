// The dialogs as Qt widgets, on the GUI thread (Linux and the other X11 desktops).
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <vector>

#include "tray_qt/qt_support.h"
#include "vextrel_desktop/app.h"

namespace vextrel::desktop {

// Shows modal dialogs on the GUI thread while the calling thread waits for the answer. Each
// function captures a local result by reference, which works only because on_gui_thread_blocking
// returns after the work has finished. The result stays nullopt when the user cancels, and also
// when no QCoreApplication exists, since the work is then not run. Accepting an empty text field
// still gives a value, so callers can tell it from a cancel.
std::optional<std::string> ask_text(const std::string& title, const std::string& prompt,
                                    const std::string& default_text) {
  std::optional<std::string> result;
  on_gui_thread_blocking([&] {
    auto root = dialog_root();
    QInputDialog dialog(root.get(), Qt::WindowStaysOnTopHint);
    dialog.setWindowTitle(q(title));
    dialog.setLabelText(q(prompt));
    dialog.setTextValue(q(default_text));
    if (dialog.exec() == QDialog::Accepted) result = dialog.textValue().toStdString();
  });
  return result;
}

std::optional<std::vector<std::string>> ask_texts(const std::string& title,
                                                  const std::vector<TextField>& fields) {
  std::optional<std::vector<std::string>> result;
  on_gui_thread_blocking([&] {
    // Declared before the dialog so that it is destroyed after it: a parent deletes its children,
    // and this dialog lives on the stack.
    auto root = dialog_root();
    QDialog dialog(root.get(), Qt::WindowStaysOnTopHint);
    dialog.setWindowTitle(q(title));
    // The layout, labels, edits and buttons are children of the dialog, which deletes them; the
    // pointers in edits are good only until this lambda returns.
    auto* layout = new QVBoxLayout(&dialog);
    std::vector<QLineEdit*> edits;
    for (const TextField& field : fields) {
      auto* label = new QLabel(q(field.label), &dialog);
      auto* edit = new QLineEdit(q(field.text), &dialog);
      label->setBuddy(edit);
      layout->addWidget(label);
      layout->addWidget(edit);
      edits.push_back(edit);
    }
    auto* buttons =
        new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);  // Enter in any field accepts
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    if (!edits.empty()) {
      edits.front()->setFocus();
      edits.front()->selectAll();
    }
    if (dialog.exec() != QDialog::Accepted) return;
    // Texts are collected in field order, so the caller matches them to fields by index.
    std::vector<std::string> texts;
    for (QLineEdit* edit : edits) texts.push_back(edit->text().toStdString());
    result = std::move(texts);
  });
  return result;
}

std::optional<std::string> ask_folder(const std::string& title, const std::string& default_folder) {
  std::optional<std::string> result;
  on_gui_thread_blocking([&] {
    auto root = dialog_root();
    QString start = default_folder.empty() ? QDir::homePath() : q(default_folder);
    QString chosen = QFileDialog::getExistingDirectory(root.get(), q(title), start);
    // getExistingDirectory returns an empty string on cancel, which leaves result as nullopt.
    if (!chosen.isEmpty()) result = chosen.toStdString();
  });
  return result;
}

}  // namespace vextrel::desktop
