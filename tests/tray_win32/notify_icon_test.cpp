// The tray's icon and the shell's notification area under Wine: a real hidden window with its
// message loop on the test's thread, and Wine's shell. Only the shell's absence is played:
// while "the shell is down" the icon's calls fail as Shell_NotifyIconW fails where no taskbar
// runs yet; from then on they reach the real shell.
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <map>
#include <memory>

#include "tray_win32/notify_icon.h"

namespace vextrel::desktop {
namespace {

using namespace std::chrono_literals;

constexpr UINT ICON_ID = 7;
constexpr UINT WM_ICON = WM_APP + 7;
const wchar_t* const CLASS_NAME = L"VextrelNotifyIconTest";

// Whether the real shell knows the icon: a change of nothing succeeds only for one it shows.
bool shell_has_icon(HWND window) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = window;
  d.uID = ICON_ID;
  return ::Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
}

// What the shell does to every icon when it restarts: forgets it.
void shell_forgets(HWND window) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = window;
  d.uID = ICON_ID;
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &d));
}

// What the shell broadcasts to the top-level windows once it is up.
void shell_announces_itself() {
  const UINT message = ::RegisterWindowMessageW(L"TaskbarCreated");
  ASSERT_NE(message, 0u);
  ASSERT_TRUE(::SendNotifyMessageW(HWND_BROADCAST, message, 0, 0));
}

// A hidden top-level window of this thread, as the tray's; its procedure hands its messages to
// the icon first, as the tray's does.
class IconWindow {
 public:
  IconWindow() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = CLASS_NAME;
    ::RegisterClassExW(&wc);
    window_ = ::CreateWindowExW(0, CLASS_NAME, L"icon test", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                nullptr, wc.hInstance, nullptr);
  }
  ~IconWindow() {
    if (window_) ::DestroyWindow(window_);
  }
  HWND handle() const { return window_; }
  void serve(NotifyIcon* icon) {
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(icon));
  }

  // Runs the thread's message loop until `done`, or for at most `limit`.
  template <class F>
  bool run_until(std::chrono::milliseconds limit, F&& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      MSG msg;
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
  }

 private:
  static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* icon = reinterpret_cast<NotifyIcon*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (icon && icon->handle(message, wparam)) return 0;
    return ::DefWindowProcW(window, message, wparam, lparam);
  }

  HWND window_ = nullptr;
};

// The real shell behind a switch, counting the calls that reach it.
struct Shell {
  bool up = true;
  std::map<DWORD, int> calls;

  NotifyIcon::ShellCall call() {
    return [this](DWORD message, NOTIFYICONDATAW* data) -> BOOL {
      ++calls[message];
      if (!up) return FALSE;
      return ::Shell_NotifyIconW(message, data);
    };
  }
};

TEST(NotifyIcon, AnIconTheShellRefusedAtStartAppearsOnceTheShellIsUp) {
  const struct Case {
    const char* name;
    bool announced;  // the shell broadcasts TaskbarCreated; else only the retry finds it
    std::chrono::milliseconds retry_every;
  } cases[] = {
      {"the shell announces itself", true, 24h},
      {"the announcement is missed", false, 20ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IconWindow window;
    ASSERT_TRUE(window.handle());
    Shell shell;
    shell.up = false;
    NotifyIcon icon(window.handle(), ICON_ID, WM_ICON, ::LoadIconW(nullptr, IDI_APPLICATION),
                    {shell.call(), c.retry_every});
    window.serve(&icon);
    icon.set_tooltip(L"Vextrel test");

    EXPECT_FALSE(icon.add());
    EXPECT_FALSE(icon.added());
    EXPECT_FALSE(shell_has_icon(window.handle()));
    icon.balloon(L"Vextrel", L"not shown");  // nothing to show it on
    EXPECT_EQ(shell.calls[NIM_MODIFY], 0);

    shell.up = true;
    if (c.announced) shell_announces_itself();
    EXPECT_TRUE(window.run_until(30s, [&] { return shell_has_icon(window.handle()); }))
        << "the icon never appeared";
    EXPECT_TRUE(icon.added());
    // Once shown, no more tries.
    const int adds = shell.calls[NIM_ADD];
    window.run_until(200ms, [] { return false; });
    EXPECT_EQ(shell.calls[NIM_ADD], adds);

    icon.remove();
    EXPECT_FALSE(shell_has_icon(window.handle()));
  }
}

TEST(NotifyIcon, TheShellsAnnouncementAddsTheIconAgainOnlyWhereItWasLost) {
  const struct Case {
    const char* name;
    bool shell_restarted;  // the shell forgot the icon before its broadcast
  } cases[] = {
      {"after a restart of the shell", true},
      {"a broadcast while the shell still shows the icon", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IconWindow window;
    ASSERT_TRUE(window.handle());
    Shell shell;
    NotifyIcon icon(window.handle(), ICON_ID, WM_ICON, ::LoadIconW(nullptr, IDI_APPLICATION),
                    {shell.call(), 24h});
    window.serve(&icon);
    ASSERT_TRUE(icon.add());
    ASSERT_TRUE(shell_has_icon(window.handle()));
    if (c.shell_restarted) shell_forgets(window.handle());

    shell_announces_itself();
    EXPECT_TRUE(window.run_until(30s, [&] { return shell.calls[NIM_ADD] == 2; }))
        << "the broadcast did not reach the icon's window";
    EXPECT_TRUE(shell_has_icon(window.handle()));
    EXPECT_TRUE(icon.added());
    // A balloon still reaches the shell.
    const int changes = shell.calls[NIM_MODIFY];
    icon.balloon(L"Vextrel", L"still here");
    EXPECT_EQ(shell.calls[NIM_MODIFY], changes + 1);
  }
}

TEST(NotifyIcon, AnIconTakenAwayIsNotAddedByTheShellsAnnouncement) {
  IconWindow window;
  ASSERT_TRUE(window.handle());
  Shell shell;
  shell.up = false;
  NotifyIcon icon(window.handle(), ICON_ID, WM_ICON, ::LoadIconW(nullptr, IDI_APPLICATION),
                  {shell.call(), 20ms});
  window.serve(&icon);
  EXPECT_FALSE(icon.add());
  icon.remove();
  shell.up = true;
  shell_announces_itself();
  window.run_until(300ms, [] { return false; });
  EXPECT_EQ(shell.calls[NIM_ADD], 1);
  EXPECT_FALSE(shell_has_icon(window.handle()));
}

}  // namespace
}  // namespace vextrel::desktop
