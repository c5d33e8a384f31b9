/*
 * Shows the plugin's dialog with Qt widgets and carries work from other threads to the UI thread.
 * Data runs in a circle: update_view copies the controller's state and settings into the widgets,
 * and the widgets' signals call the controller or save_choices, which writes the settings back.
 * The updating_ flag breaks that circle while the widgets are being filled. The dialog is made on
 * the first show_dialog and reused afterwards. ui::start must run before ui::post has any effect,
 * and ui::stop removes both the dialog and the object that receives posted work.
 */
#include "dialog.h"

#include <mutex>

#include <QComboBox>
#include <QDialog>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QUrl>
#include <QVBoxLayout>

#include <obs-frontend-api.h>

namespace vextrel::obs {

namespace {

class VextrelDialog : public QDialog {
 public:
  VextrelDialog(Controller& controller, QWidget* parent);
  // Shows the controller's state; called on the UI thread whenever it changed.
  void update_view();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void fill_choices(QComboBox* box, const std::vector<std::string>& names,
                    const std::string& account_choice, const std::string& chosen);
  void save_choices();

  // Held by reference, so the controller must outlive the dialog; ui::stop deletes the dialog for
  // that reason among others.
  Controller& controller_;
  // True while update_view fills the widgets. Changing a combo box from code emits the same signal
  // as a user's choice, and save_choices returns at once when this is set.
  bool updating_ = false;
  QLabel* account_;
  QLabel* limits_;
  QPushButton* link_;
  QPushButton* cancel_link_;
  QPushButton* unlink_;
  QLabel* link_info_;
  QComboBox* length_;
  QComboBox* layout_;
  QComboBox* style_;
  QComboBox* font_;
  QLineEdit* folder_;
  QLineEdit* facecam_;
  QLabel* formatted_folder_;
  QListWidget* recent_;
  QLabel* last_clip_;
};

// A QPointer turns null by itself when the dialog is deleted, also when its parent window takes it
// along. The null tests in show_dialog and update_dialog depend on this.
QPointer<VextrelDialog> g_dialog;

// Guards g_ui, which post() reads from any thread while start() and stop() change it.
std::mutex g_ui_mutex;
QObject* g_ui = nullptr;  // lives on the UI thread; gone once OBS is closing

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

void open_file(const QString& path) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

}  // namespace

VextrelDialog::VextrelDialog(Controller& controller, QWidget* parent)
    : QDialog(parent), controller_(controller) {
  setWindowTitle("Vextrel");
  setMinimumWidth(520);
  auto* layout = new QVBoxLayout(this);

  // The account.
  auto* account_box = new QGroupBox("Account", this);
  auto* account_layout = new QVBoxLayout(account_box);
  account_ = new QLabel(account_box);
  account_->setWordWrap(true);
  limits_ = new QLabel(account_box);
  limits_->setWordWrap(true);
  link_info_ = new QLabel(account_box);
  link_info_->setWordWrap(true);
  // The label opens the address in the browser itself, so no slot is connected for it.
  link_info_->setOpenExternalLinks(true);
  link_info_->setTextInteractionFlags(Qt::TextBrowserInteraction);
  auto* buttons = new QHBoxLayout();
  link_ = new QPushButton("Link this computer", account_box);
  cancel_link_ = new QPushButton("Cancel", account_box);
  unlink_ = new QPushButton("Unlink", account_box);
  auto* refresh = new QPushButton("Refresh", account_box);
  buttons->addWidget(link_);
  buttons->addWidget(cancel_link_);
  buttons->addWidget(unlink_);
  buttons->addStretch();
  buttons->addWidget(refresh);
  account_layout->addWidget(account_);
  account_layout->addWidget(limits_);
  account_layout->addWidget(link_info_);
  account_layout->addLayout(buttons);
  layout->addWidget(account_box);

  // The clip.
  auto* clip_box = new QGroupBox("Clips", this);
  auto* form = new QFormLayout(clip_box);
  length_ = new QComboBox(clip_box);
  for (int seconds : CLIP_LENGTHS) length_->addItem(QString("%1 s").arg(seconds), seconds);
  layout_ = new QComboBox(clip_box);
  style_ = new QComboBox(clip_box);
  font_ = new QComboBox(clip_box);
  folder_ = new QLineEdit(clip_box);
  folder_->setPlaceholderText("Videos folder (default)");
  auto* browse = new QPushButton("Choose…", clip_box);
  auto* folder_row = new QHBoxLayout();
  folder_row->addWidget(folder_);
  folder_row->addWidget(browse);
  facecam_ = new QLineEdit(clip_box);
  facecam_->setPlaceholderText("The webcam in the scene (default)");
  facecam_->setToolTip(
      "The name of the OBS source that shows your camera (a phone camera, NDI, a browser "
      "source). Leave it empty to use the webcam in the program scene.");
  form->addRow("Clip length", length_);
  form->addRow("Layout", layout_);
  form->addRow("Style", style_);
  form->addRow("Font", font_);
  form->addRow("Library folder", folder_row);
  form->addRow("Facecam source", facecam_);
  layout->addWidget(clip_box);

  // The newest clips.
  auto* recent_box = new QGroupBox("Newest vertical clips", this);
  auto* recent_layout = new QVBoxLayout(recent_box);
  formatted_folder_ = new QLabel(recent_box);
  formatted_folder_->setWordWrap(true);
  recent_ = new QListWidget(recent_box);
  recent_->setMinimumHeight(160);
  auto* recent_buttons = new QHBoxLayout();
  auto* open = new QPushButton("Open", recent_box);
  auto* open_folder = new QPushButton("Open folder", recent_box);
  recent_buttons->addWidget(open);
  recent_buttons->addWidget(open_folder);
  recent_buttons->addStretch();
  last_clip_ = new QLabel(recent_box);
  last_clip_->setWordWrap(true);
  last_clip_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  recent_layout->addWidget(last_clip_);
  recent_layout->addWidget(formatted_folder_);
  recent_layout->addWidget(recent_);
  recent_layout->addLayout(recent_buttons);
  layout->addWidget(recent_box);

  // The signals are connected only now, after the length box got its items: adding the first item
  // changes the current index, and save_choices would then read boxes that did not exist yet.
  connect(link_, &QPushButton::clicked, this, [this] { controller_.link(); });
  connect(cancel_link_, &QPushButton::clicked, this, [this] { controller_.cancel_link(); });
  connect(unlink_, &QPushButton::clicked, this, [this] { controller_.unlink(); });
  connect(refresh, &QPushButton::clicked, this, [this] { controller_.refresh(); });
  for (QComboBox* box : {length_, layout_, style_, font_})
    connect(box, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int) { save_choices(); });
  // editingFinished comes on Enter or when the field loses focus, not on each key. The folder is
  // saved before the list is asked for, so the controller already holds the new one.
  connect(folder_, &QLineEdit::editingFinished, this, [this] {
    save_choices();
    controller_.refresh_recent();
  });
  connect(facecam_, &QLineEdit::editingFinished, this, [this] { save_choices(); });
  connect(browse, &QPushButton::clicked, this, [this] {
    QString dir = QFileDialog::getExistingDirectory(this, "Library folder", folder_->text());
    if (dir.isEmpty()) return;
    // setText does not emit editingFinished, so this handler saves and refreshes itself. An empty
    // result above means the user cancelled, and nothing changes.
    folder_->setText(dir);
    save_choices();
    controller_.refresh_recent();
  });
  auto open_item = [this] {
    // The path is kept in the item's user data, as its visible text holds only the time and the
    // name. Without a current item nothing is opened.
    if (auto* item = recent_->currentItem()) open_file(item->data(Qt::UserRole).toString());
  };
  connect(open, &QPushButton::clicked, this, open_item);
  connect(recent_, &QListWidget::itemActivated, this, open_item);
  connect(open_folder, &QPushButton::clicked, this, [this] {
    auto state = controller_.state();
    if (!state.recent_folder.empty()) open_file(q(state.recent_folder));
  });

  update_view();
}

// Asks for fresh data whenever the dialog appears. Calling show() on a dialog that is already
// visible sends no such event, so it does not refresh again.
void VextrelDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  controller_.refresh();
}

// Each item's data is the value to save, and the first item's data is empty, meaning the account's
// choice. With names "split" and "full", account choice "split" and chosen "neon", the items are
// "Account default (split)", "split", "full" and "neon", with index 3 selected. Keeping the
// unknown "neon" stops a save from losing it before the service has answered.
void VextrelDialog::fill_choices(QComboBox* box, const std::vector<std::string>& names,
                                 const std::string& account_choice, const std::string& chosen) {
  box->clear();
  box->addItem(account_choice.empty() ? QString("Account default")
                                      : QString("Account default (%1)").arg(q(account_choice)),
               QString());
  bool have_chosen = chosen.empty();
  for (const auto& name : names) {
    box->addItem(q(name), q(name));
    have_chosen = have_chosen || name == chosen;
  }
  if (!have_chosen) box->addItem(q(chosen), q(chosen));  // kept while the list is not known
  box->setCurrentIndex(std::max(0, box->findData(q(chosen))));
}

// Rewrites every widget from one copy of the state and one of the settings. updating_ has to be
// set before the first box changes and cleared after the last; otherwise a half-filled box would
// be saved as the user's choice.
void VextrelDialog::update_view() {
  updating_ = true;
  PanelState state = controller_.state();
  PluginSettings settings = controller_.settings();
  account_->setText(q(account_text(state)));
  limits_->setText(q(state.limits));
  limits_->setVisible(!state.limits.empty());
  bool have_program = state.account != Account::no_program;
  bool linked = state.account == Account::linked || state.account == Account::offline;
  link_->setEnabled(have_program && !state.linking && !linked);
  cancel_link_->setVisible(state.linking);
  unlink_->setEnabled(have_program && linked);

  // Later cases override earlier ones: waiting for a code, then the code, then an error. The code
  // and address are escaped because the label renders this text as HTML.
  QString info;
  if (state.linking && state.link_code.empty()) info = "Asking the clip service for a code…";
  if (!state.link_code.empty())
    info = QString(
               "Your code: <b>%1</b><br>Your browser opened the page where you approve it. "
               "If it did not, open <a href=\"%2\">%2</a>.")
               .arg(q(state.link_code).toHtmlEscaped(), q(state.link_url).toHtmlEscaped());
  if (!state.link_error.empty()) info = "Linking failed: " + q(state.link_error).toHtmlEscaped();
  link_info_->setText(info);
  link_info_->setVisible(!info.isEmpty());

  // findData gives -1 for a length that is not offered; the first length is selected then.
  length_->setCurrentIndex(std::max(0, length_->findData(settings.seconds)));
  fill_choices(layout_, state.layouts, state.account_layout, settings.layout);
  fill_choices(style_, state.styles, state.account_style, settings.style);
  fill_choices(font_, state.fonts, state.account_font, settings.font);
  // A field with the focus is left alone, so an update that arrives while the user types does not
  // wipe the unfinished text.
  if (!folder_->hasFocus()) folder_->setText(q(settings.save_dir));
  if (!facecam_->hasFocus()) facecam_->setText(q(settings.facecam_source));

  formatted_folder_->setText(state.recent_folder.empty() ? QString()
                                                         : "In " + q(state.recent_folder));
  recent_->clear();
  for (const auto& clip : state.recent) {
    QString when = QDateTime::fromSecsSinceEpoch(clip.mtime).toString("yyyy-MM-dd hh:mm");
    auto* item = new QListWidgetItem(when + "  " + q(clip.name), recent_);
    item->setData(Qt::UserRole, q(clip.path));
  }
  last_clip_->setText(state.last_clip.empty() ? QString() : "Last clip: " + q(state.last_clip));
  last_clip_->setVisible(!state.last_clip.empty());
  updating_ = false;
}

// Reads the items' data and not their labels, so "Account default (split)" is saved as an empty
// text. All fields are written together, whichever widget changed.
void VextrelDialog::save_choices() {
  if (updating_) return;
  PluginSettings settings = controller_.settings();
  settings.seconds = length_->currentData().toInt();
  settings.layout = layout_->currentData().toString().toStdString();
  settings.style = style_->currentData().toString().toStdString();
  settings.font = font_->currentData().toString().toStdString();
  settings.save_dir = trimmed_setting(folder_->text().toStdString());
  settings.facecam_source = trimmed_setting(facecam_->text().toStdString());
  controller_.set_settings(settings);
}

namespace ui {

void start() {
  std::lock_guard lock(g_ui_mutex);
  g_ui = new QObject();
}

// The queued call runs in g_ui's thread, which is the one that called start(). Deleting g_ui drops
// calls still waiting in the event queue. After stop(), or before start(), the work is discarded.
void post(std::function<void()> work) {
  std::lock_guard lock(g_ui_mutex);
  if (g_ui) QMetaObject::invokeMethod(g_ui, std::move(work), Qt::QueuedConnection);
}

void show_message(const std::string& text) {
  auto* main = static_cast<QMainWindow*>(obs_frontend_get_main_window());
  // The message leaves the status bar after 30000 ms, that is 30 seconds.
  if (main && main->statusBar())
    main->statusBar()->showMessage(QString::fromStdString("Vextrel: " + text), 30000);
}

void show_dialog(Controller& controller) {
  if (!g_dialog) {
    auto* main = static_cast<QWidget*>(obs_frontend_get_main_window());
    // The main window becomes the parent, so Qt deletes the dialog with it if stop() has not done
    // so before.
    g_dialog = new VextrelDialog(controller, main);
  }
  g_dialog->show();
  g_dialog->raise();
  g_dialog->activateWindow();
}

void update_dialog() {
  if (g_dialog) g_dialog->update_view();
}

// The dialog goes first, while the controller it refers to is still there; deleting a null pointer
// does nothing, so a dialog that was never opened is fine. The lock keeps post() from using g_ui
// during its deletion.
void stop() {
  delete g_dialog.data();
  std::lock_guard lock(g_ui_mutex);
  delete g_ui;
  g_ui = nullptr;
}

}  // namespace ui

}  // namespace vextrel::obs
