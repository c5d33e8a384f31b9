// The tray front-end on Windows: an icon in the notification area (Shell_NotifyIconW), a popup
// menu drawn from the tray model on each right click, balloons for notifications, and the
// two dialogs. All of it lives on the GUI thread that runs App::run; other threads hand their
// work over through a queue and a message to the hidden window that owns the icon.
#include "tray_win32/win32_support.h"

#include <objbase.h>
#include <shellapi.h>

#include <deque>
#include <future>
#include <memory>
#include <mutex>

#include "tray_win32/notify_icon.h"
#include "vextrel_desktop/app.h"

namespace vextrel::desktop {
namespace {

constexpr UINT WM_TRAY = WM_APP + 1;  // the icon's mouse messages
constexpr UINT WM_WORK = WM_APP + 2;  // work queued for the GUI thread
constexpr UINT ICON_ID = 1;
const wchar_t* const WINDOW_CLASS = L"VextrelTrayWindow";

// The one tray of the process, for the window procedure and the dialogs.
App* g_app = nullptr;

HICON make_icon_handle() {
  const std::vector<unsigned char> rgba = tray_icon_rgba();
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = ICON_SIZE;
  header.bV5Height = -ICON_SIZE;  // top row first
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00ff0000;
  header.bV5GreenMask = 0x0000ff00;
  header.bV5BlueMask = 0x000000ff;
  header.bV5AlphaMask = 0xff000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                      DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (!colour || !bits) return nullptr;
  auto* out = static_cast<unsigned char*>(bits);
  // The mask marks the clear pixels, for the rare painter that ignores alpha. Rows of 1 bit
  // per pixel, padded to 16 bits.
  std::vector<unsigned char> mask(ICON_SIZE * ICON_SIZE / 8, 0);
  for (int i = 0; i < ICON_SIZE * ICON_SIZE; ++i) {
    out[i * 4 + 0] = rgba[i * 4 + 2];
    out[i * 4 + 1] = rgba[i * 4 + 1];
    out[i * 4 + 2] = rgba[i * 4 + 0];
    out[i * 4 + 3] = rgba[i * 4 + 3];
    if (rgba[i * 4 + 3] == 0) mask[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
  }
  HBITMAP mono = ::CreateBitmap(ICON_SIZE, ICON_SIZE, 1, 1, mask.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mono;
  info.hbmColor = colour;
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(colour);
  ::DeleteObject(mono);
  return icon;
}

// A menu label: "&" would mark a mnemonic.
std::wstring menu_label(const std::string& text) {
  std::wstring out;
  for (wchar_t c : widen(text)) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

}  // namespace

struct App::Tray {
  HWND window = nullptr;
  DWORD gui_thread = 0;
  HICON image = nullptr;
  std::unique_ptr<NotifyIcon> notify_icon;  // once the window is up
  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;

  // Runs `work` on the GUI thread: at once when already there, else queued without waiting.
  void post(std::function<void()> work) {
    if (::GetCurrentThreadId() == gui_thread) {
      work();
      return;
    }
    {
      std::lock_guard lock(queue_mutex);
      queue.push_back(std::move(work));
    }
    ::PostMessageW(window, WM_WORK, 0, 0);
  }

  void run_queued() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(queue_mutex);
        if (queue.empty()) return;
        work = std::move(queue.front());
        queue.pop_front();
      }
      work();
    }
  }

  // Builds `items` into `menu`; command ids count from 1 in the order of `chosen`.
  static void build(HMENU menu, const std::vector<TrayItem>& items, std::vector<TrayItem>& chosen) {
    for (const TrayItem& item : items) {
      if (!item.visible) continue;
      MENUITEMINFOW info{};
      info.cbSize = sizeof info;
      std::wstring text = menu_label(item.label);
      if (item.kind == TrayItem::Kind::separator) {
        info.fMask = MIIM_FTYPE;
        info.fType = MFT_SEPARATOR;
      } else {
        info.fMask = MIIM_FTYPE | MIIM_STRING | MIIM_STATE | MIIM_ID;
        info.fType = MFT_STRING | (item.radio ? MFT_RADIOCHECK : 0);
        info.dwTypeData = text.data();
        info.fState = (item.enabled ? MFS_ENABLED : MFS_DISABLED) |
                      (item.checked ? MFS_CHECKED : 0) | (item.is_default ? MFS_DEFAULT : 0);
        if (item.kind == TrayItem::Kind::submenu) {
          info.fMask |= MIIM_SUBMENU;
          info.hSubMenu = ::CreatePopupMenu();
          build(info.hSubMenu, item.items, chosen);
        } else {
          chosen.push_back(item);
          info.wID = static_cast<UINT>(chosen.size());
        }
      }
      ::InsertMenuItemW(menu, ::GetMenuItemCount(menu), TRUE, &info);
    }
  }

  // The menu at the mouse pointer, drawn from the model as it is now; runs the chosen item.
  void show_menu(App& app) {
    std::vector<TrayItem> chosen;
    HMENU menu = ::CreatePopupMenu();
    build(menu, tray_menu(app.tray_state()), chosen);
    POINT at{};
    ::GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if its owner is in the foreground.
    ::SetForegroundWindow(window);
    const UINT command = static_cast<UINT>(::TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, window, nullptr));
    ::PostMessageW(window, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    if (command == 0 || command > chosen.size()) return;
    const TrayItem& item = chosen[command - 1];
    if (item.action == TrayAction::quit)
      ::PostQuitMessage(0);
    else
      app.perform(item);
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    App* app = g_app;
    if (app && app->icon && hwnd == app->icon->window) {
      Tray& t = *app->icon;
      if (message == WM_WORK) {
        t.run_queued();
        return 0;
      }
      if (message == WM_TRAY) {
        switch (LOWORD(lparam)) {
          case WM_LBUTTONUP:
            app->clip_that();
            break;
          case WM_RBUTTONUP:
          case WM_CONTEXTMENU:
            t.show_menu(*app);
            break;
        }
        return 0;
      }
      // Asked to close (an installer, Task Manager's "End task") or the session ends: quit
      // as the menu's Quit does. Left to DefWindowProc, WM_CLOSE would destroy the window and
      // leave the loop running without it.
      if (message == WM_CLOSE || (message == WM_ENDSESSION && wparam)) {
        ::PostQuitMessage(0);
        return 0;
      }
      if (t.notify_icon && t.notify_icon->handle(message, wparam)) return 0;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }
};

void App::TrayDelete::operator()(Tray* tray) const {
  delete tray;
}

void App::tray_notify(const Notice& notice) {
  if (!icon) return;
  icon->post(
      [this, message = notice.text] { icon->notify_icon->balloon(L"Vextrel", widen(message)); });
}

void App::tray_update() {
  if (!icon) return;
  icon->post([this] { icon->notify_icon->set_tooltip(widen(tray_tooltip(status()))); });
}

bool App::tray_show() {
  return icon->notify_icon->add();
}

int App::run(bool background) {
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // the folder chooser is a COM object
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Tray::window_proc;
  wc.hInstance = instance;
  wc.lpszClassName = WINDOW_CLASS;
  ::RegisterClassExW(&wc);

  std::unique_ptr<Tray, TrayDelete> tray(new Tray);
  tray->gui_thread = ::GetCurrentThreadId();
  tray->image = make_icon_handle();
  // A hidden top-level window (not message-only: those miss the shell's broadcasts).
  tray->window = ::CreateWindowExW(0, WINDOW_CLASS, L"Vextrel", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                   nullptr, instance, nullptr);
  if (!tray->window) {
    console("Vextrel: cannot create the tray's window (" + last_error_text() + ")");
    return 1;
  }
  tray->notify_icon = std::make_unique<NotifyIcon>(tray->window, ICON_ID, WM_TRAY, tray->image,
                                                   NotifyIcon::Options{});
  tray->notify_icon->set_tooltip(L"Vextrel");  // until the first status change
  g_app = this;
  icon = std::move(tray);
  refresh();
  // The rest of the start-up runs from the loop, as the first queued work.
  {
    std::lock_guard lock(icon->queue_mutex);
    icon->queue.push_back([this, background] { setup(background); });
  }
  ::PostMessageW(icon->window, WM_WORK, 0, 0);

  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  icon->notify_icon->remove();
  return static_cast<int>(msg.wParam);
}

// --- the dialogs: on the GUI thread, waited for by the calling thread ---

// Runs `work` on the tray's GUI thread and waits for it; nothing when no tray runs.
void on_gui_thread_blocking(const std::function<void()>& work) {
  App* app = g_app;
  if (!app || !app->icon) return;
  if (::GetCurrentThreadId() == app->icon->gui_thread) {
    work();
    return;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  app->icon->post([&] {
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

HWND tray_window() {
  return g_app && g_app->icon ? g_app->icon->window : nullptr;
}

}  // namespace vextrel::desktop
