// The tray application on Qt: icon, menu, notifications, dialogs and the actions behind them.
#include "vextrel_desktop/app.h"

#include <QActionGroup>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFileDialog>
#include <QIcon>
#include <QImage>
#include <QInputDialog>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWidget>

#include <cstdlib>
#include <thread>

#include "vextrel_client/browser.h"
#include "vextrel_client/linking.h"
#include "vextrel_client/paths.h"
#include "vextrel_client/process.h"
#include "vextrel_desktop/autostart.h"

namespace vextrel::desktop {
namespace {

const QString NOTIFICATIONS = QStringLiteral("org.freedesktop.Notifications");

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// A menu label: "&" would mark a mnemonic.
QString label(const std::string& text) {
  return q(text).replace('&', "&&");
}

std::string text_setting(const Settings& s, const std::string& key) {
  Json v = s[key];
  return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : dump_line(v);
}

bool flag_setting(const Settings& s, const std::string& key) {
  Json v = s[key];
  return v.is_boolean() ? v.get<bool>() : false;
}

// Runs `work` on the GUI thread and waits for it; at once when already there. Nothing
// happens when no tray application runs.
void on_gui_thread_blocking(const std::function<void()>& work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  if (QThread::currentThread() == app->thread()) {
    work();
    return;
  }
  QMetaObject::invokeMethod(app, work, Qt::BlockingQueuedConnection);
}

// Runs `work` on the GUI thread: at once when already there, else queued without waiting.
void on_gui_thread(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  if (QThread::currentThread() == app->thread())
    work();
  else
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

// The hidden, top-most window that owns a dialog; destroyed with it.
std::unique_ptr<QWidget> dialog_root() {
  auto root = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
  root->setAttribute(Qt::WA_DontShowOnScreen);
  return root;
}

#ifdef __APPLE__
std::optional<std::string> run_osascript(const std::string& script) {
  try {
    ProcessResult r = run_process({"osascript", "-e", script});
    if (r.exit_code != 0) return std::nullopt;
    std::string out = r.out;
    const char* ws = " \t\r\n";
    out.erase(0, out.find_first_not_of(ws));
    out.erase(out.find_last_not_of(ws) + 1);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
#endif

}  // namespace

// --- module operations ---

bool open_path(const std::string& path) {
  try {
#if defined(__APPLE__)
    spawn_detached({"open", path});
#else
    spawn_detached({"xdg-open", path});
#endif
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> ask_text(const std::string& title, const std::string& prompt,
                                    const std::string& default_text) {
#ifdef __APPLE__
  return run_osascript(applescript_ask_text(title, prompt, default_text));
#else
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
#endif
}

std::optional<std::string> ask_folder(const std::string& title, const std::string& default_folder) {
#ifdef __APPLE__
  (void)default_folder;
  return run_osascript(applescript_ask_folder(title));
#else
  std::optional<std::string> result;
  on_gui_thread_blocking([&] {
    auto root = dialog_root();
    QString start = default_folder.empty() ? QDir::homePath() : q(default_folder);
    QString chosen = QFileDialog::getExistingDirectory(root.get(), q(title), start);
    if (!chosen.isEmpty()) result = chosen.toStdString();
  });
  return result;
#endif
}

QImage make_icon() {
  // Boxes are given by their first and last pixel, both included: the tile covers pixels 2 to
  // 62 (corner circles of radius 14 centred 14 pixels in), the dot pixels 18 to 46 around
  // pixel 32. Every pixel takes one of the three colours, with no smoothing.
  const QRgb clear = qRgba(0, 0, 0, 0), tile = qRgba(17, 17, 20, 255),
             dot = qRgba(229, 57, 53, 255);
  auto within = [](int x, int y, int cx, int cy, int r) {
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
  };
  QImage image(64, 64, QImage::Format_ARGB32);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      QRgb colour = clear;
      if (x >= 2 && x <= 62 && y >= 2 && y <= 62) {
        const int cx = x < 16 ? 16 : x > 48 ? 48 : x;  // nearest corner-circle centre
        const int cy = y < 16 ? 16 : y > 48 ? 48 : y;
        if (within(x, y, cx, cy, 14)) colour = tile;
      }
      if (within(x, y, 32, 32, 14)) colour = dot;
      image.setPixel(x, y, colour);
    }
  return image;
}

// --- the tray ---

struct App::Tray {
  std::unique_ptr<QApplication> qt;
  std::unique_ptr<QSystemTrayIcon> icon;
  std::unique_ptr<QMenu> menu, settings, lengths;
  QAction *clip = nullptr, *status = nullptr, *sign_in = nullptr, *code = nullptr;
  QAction *open_clips = nullptr, *hotkey = nullptr, *autostart = nullptr, *meld_dir = nullptr;
  QAction *sign_out = nullptr, *version = nullptr, *quit = nullptr;
  std::vector<std::pair<int, QAction*>> seconds;
  bool tray_available = false;
  std::optional<bool> markup;  // whether the notification service reads body markup
  QString tooltip;

  // Shows one notification: through the desktop's notification service when it is on the
  // session bus, else as the tray icon's balloon.
  void notify(const QString& text) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusConnectionInterface* names = bus.isConnected() ? bus.interface() : nullptr;
    if (names && names->isServiceRegistered(NOTIFICATIONS).value()) {
      if (!markup) {
        QDBusMessage ask = QDBusMessage::createMethodCall(
            NOTIFICATIONS, "/org/freedesktop/Notifications", NOTIFICATIONS, "GetCapabilities");
        QDBusMessage caps = bus.call(ask, QDBus::Block, 2000);
        if (caps.type() == QDBusMessage::ReplyMessage && !caps.arguments().isEmpty())
          markup = caps.arguments().at(0).toStringList().contains("body-markup");
      }
      QString body = markup.value_or(true) ? text.toHtmlEscaped() : text;
      QDBusMessage m = QDBusMessage::createMethodCall(
          NOTIFICATIONS, "/org/freedesktop/Notifications", NOTIFICATIONS, "Notify");
      m << QStringLiteral("Vextrel") << 0u << QString() << QStringLiteral("Vextrel") << body
        << QStringList() << QVariantMap() << -1;
      if (bus.send(m)) return;
    }
    if (icon && icon->isVisible()) icon->showMessage("Vextrel", text);
  }
};

App::App(AppOptions options)
    : s(options.settings_path ? *options.settings_path
                              : std::filesystem::path(config_dir()) / "desktop.json"),
      engine(s,
             [&] {
               EngineOptions e = std::move(options.engine);
               e.notify = [this](const std::string& m) { toast(m); };
               return e;
             }()),
      status_("Starting…"),
      linker(
          *engine.cn, "Vextrel Desktop on " + host_name(),
          [](const std::string& url) { open_in_browser(url); },
          [this](const std::string& m) { toast(m); },
          LinkerOptions{[this] { set_status(status()); }, {}, {}, {}, MAX_CODES}) {}

App::~App() = default;

void App::toast(const std::string& message) {
  console("Vextrel: " + message);
  if (!icon) return;
  on_gui_thread([this, text = q(message)] { icon->notify(text); });
}

std::string App::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void App::set_status(const std::string& text) {
  {
    std::lock_guard lock(status_mutex_);
    status_ = text;
  }
  if (!icon) return;
  on_gui_thread([this] {
    const QString tip = q("Vextrel: " + status());
    if (tip != icon->tooltip) {
      icon->tooltip = tip;
      icon->icon->setToolTip(tip);
    }
  });
  refresh();
}

void App::refresh() {
  if (!icon) return;
  on_gui_thread([this] {
    Tray& t = *icon;
    const std::string now = status();
    const bool linked = engine.cn->linked().has_value();
    const std::string hotkey = text_setting(s, "hotkey");
    const std::optional<std::string> code = linker.code();
    const Json seconds = s["seconds"];

    t.clip->setText(label("Clip that  (" + hotkey + ")"));
    t.status->setText(label(now));
    t.sign_in->setText(linked ? "Signed in" : linker.active() ? "Open sign-in page" : "Sign in…");
    t.sign_in->setEnabled(!linked);
    t.code->setText(code ? label("Your code: " + *code) : QString());
    t.code->setVisible(code && !linked);
    t.hotkey->setText(label("Hotkey: " + hotkey + "…"));
    t.autostart->setChecked(flag_setting(s, "autostart"));
    t.sign_out->setEnabled(linked);
    for (auto& [n, action] : t.seconds)
      action->setChecked(seconds.is_number_integer() && seconds.get<int>() == n);
  });
}

void App::bind_hotkey() {
  std::lock_guard lock(hk_mutex_);
  try {
    if (hk) hk->stop();
    const std::string combination = parse_hotkey(text_setting(s, "hotkey")).combination;
    if (!hk) hk = std::make_unique<HotkeyListener>();
    hk->start(combination, [this] { clip_that(); });
  } catch (const std::exception& e) {
    std::string message =
        std::string("Hotkey unavailable (") + e.what() + "). Use the tray menu's Clip that.";
#ifdef __APPLE__
    message +=
        " On macOS allow Vextrel in System Settings → Privacy → Accessibility/Input Monitoring.";
#endif
    toast(message);
  }
}

void App::clip_that() {
  std::thread([this] { engine.clip_that(); }).detach();
}

void App::sign_in() {
  if (engine.cn->linked()) return;
  if (linker.active()) {
    linker.reopen();
    return;
  }
  linker.opened = false;
  std::thread([this] {
    std::optional<DeviceRecord> result;
    try {
      result = linker.run();
    } catch (const std::exception& e) {
      console(std::string("sign_in: ") + e.what());
    }
    if (!result && !engine.cn->linked())
      toast("Sign-in paused. Click Sign in in the Vextrel tray menu to try again.");
    set_status(status());
  }).detach();
}

void App::change_hotkey() {
  std::thread([this] {
    std::optional<std::string> answer = ask_text(
        "Vextrel hotkey", "New hotkey (e.g. Ctrl+Shift+C, Alt+F9):", text_setting(s, "hotkey"));
    if (!answer || answer->empty()) return;
    try {
      s.set("hotkey", *answer);
    } catch (const HotkeyError& e) {
      toast(std::string("Hotkey not changed: ") + e.what());
      return;
    } catch (const std::exception& e) {
      // Kept in memory, not saved: still bind what the menu now shows.
      console(std::string("change_hotkey: ") + e.what());
    }
    bind_hotkey();
    toast("Hotkey is now " + text_setting(s, "hotkey"));
    refresh();
  }).detach();
}

void App::set_meld_dir() {
  std::thread([this] {
    std::optional<std::string> folder =
        ask_folder("Pick Meld Studio's clip folder", text_setting(s, "meld_clips_dir"));
    if (!folder) return;
    try {
      s.set("meld_clips_dir", *folder);
    } catch (const std::exception& e) {
      console(std::string("set_meld_dir: ") + e.what());
    }
    toast("Meld clip folder set");
  }).detach();
}

void App::toggle_autostart() {
  const bool on = !flag_setting(s, "autostart");
  try {
    autostart::set_enabled(on);
    s.set("autostart", on);
  } catch (const std::exception& e) {
    toast(std::string("Couldn't change autostart (") + e.what() + ")");
  }
  refresh();
}

std::function<void()> App::set_seconds(int n) {
  return [this, n] {
    try {
      s.set("seconds", n);
    } catch (const std::exception& e) {
      console(std::string("set_seconds: ") + e.what());
    }
    refresh();
  };
}

void App::sign_out() {
  try {
    engine.cn->unlink();
    toast("Signed out");
  } catch (const std::exception& e) {
    console(std::string("sign_out: ") + e.what());
  }
  refresh();
}

void App::loop() {
  SupervisorHooks hooks;
  hooks.toast = [this](const std::string& m) { toast(m); };
  hooks.set_status = [this](const std::string& text) { set_status(text); };
  Supervisor(engine, std::move(hooks)).run();
}

int App::run(bool background) {
  static int argc = 1;
  static char name[] = "Vextrel";
  static char* argv[] = {name, nullptr};
  auto tray = std::make_unique<Tray>();
  tray->qt = std::make_unique<QApplication>(argc, argv);
  QApplication::setApplicationName("Vextrel");
  QApplication::setQuitOnLastWindowClosed(false);  // closing a dialog must not end the tray

  Tray& t = *tray;
  t.icon = std::make_unique<QSystemTrayIcon>(QIcon(QPixmap::fromImage(make_icon())));
  t.icon->setToolTip("Vextrel");
  t.menu = std::make_unique<QMenu>();
  t.settings = std::make_unique<QMenu>("Settings");
  t.lengths = std::make_unique<QMenu>("Clip length");

  t.clip = t.menu->addAction("Clip that", [this] { clip_that(); });
  t.menu->setDefaultAction(t.clip);
  t.status = t.menu->addAction("Starting…");
  t.status->setEnabled(false);
  t.sign_in = t.menu->addAction("Sign in…", [this] { sign_in(); });
  t.code = t.menu->addAction("", [this] { linker.reopen(); });
  t.code->setVisible(false);
  t.open_clips = t.menu->addAction("Open clips folder", [this] {
    try {
      open_path(engine.cn->dirs().formatted);
    } catch (const std::exception& e) {
      console(std::string("open_path: ") + e.what());
    }
  });
  t.menu->addSeparator();
  t.menu->addMenu(t.settings.get());
  t.version = t.menu->addAction(q(std::string("Vextrel Desktop ") + VERSION),
                                [] { open_in_browser(DEFAULT_API() + "/addons"); });
  t.quit = t.menu->addAction("Quit", [] { QCoreApplication::quit(); });

  t.hotkey = t.settings->addAction("Hotkey", [this] { change_hotkey(); });
  t.settings->addMenu(t.lengths.get());
  auto* group = new QActionGroup(t.lengths.get());
  group->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
  for (int n : CLIP_LENGTHS) {
    QAction* a = t.lengths->addAction(q(std::to_string(n) + " s"), set_seconds(n));
    a->setCheckable(true);
    group->addAction(a);
    t.seconds.emplace_back(n, a);
  }
  t.autostart = t.settings->addAction("Start with computer", [this] { toggle_autostart(); });
  t.autostart->setCheckable(true);
  t.meld_dir = t.settings->addAction("Meld clip folder…", [this] { set_meld_dir(); });
  t.sign_out = t.settings->addAction("Sign out", [this] { sign_out(); });

  QObject::connect(t.menu.get(), &QMenu::aboutToShow, [this] { refresh(); });
  QObject::connect(t.settings.get(), &QMenu::aboutToShow, [this] { refresh(); });
  QObject::connect(t.lengths.get(), &QMenu::aboutToShow, [this] { refresh(); });
  QObject::connect(t.icon.get(), &QSystemTrayIcon::activated,
                   [this](QSystemTrayIcon::ActivationReason why) {
                     if (why == QSystemTrayIcon::Trigger) clip_that();
                   });
  t.icon->setContextMenu(t.menu.get());

  icon = std::move(tray);
  icon->tooltip = "Vextrel";  // until the first status change
  refresh();
  QMetaObject::invokeMethod(
      icon->qt.get(), [this, background] { setup(background); }, Qt::QueuedConnection);
  return QApplication::exec();
}

void App::setup(bool background) {
  background_ = background;
  Tray& t = *icon;
  t.tray_available = QSystemTrayIcon::isSystemTrayAvailable();
  if (t.tray_available) t.icon->show();

  const char* no_autostart = std::getenv("VEXTREL_NO_AUTOSTART");
  if (flag_setting(s, "autostart") && (!no_autostart || !*no_autostart)) {
    try {
      autostart::set_enabled(true);
    } catch (const std::exception&) {
    }
  }
  bind_hotkey();
  const std::string hotkey = text_setting(s, "hotkey");
  if (!t.tray_available)
    toast("No system tray here, so Vextrel shows no icon. It keeps running: press " + hotkey +
          " to clip.");
  if (!engine.cn->linked())
    sign_in();
  else if (!background && t.tray_available)
    toast("Vextrel is running in the tray. Hotkey: " + hotkey);
  std::thread([this] { loop(); }).detach();
}

}  // namespace vextrel::desktop
