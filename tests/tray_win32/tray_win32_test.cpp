// The Windows tray program as it starts on a desktop: its icon in the notification area, a
// notification echoed on its console, and the single-instance lock. Under Wine the shell's
// notification area is Wine's own (docked into an X11 tray or shown in a window of its own).
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "support/key_presses_win32.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "vextrel_client/hotkey_listener.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/process.h"

namespace vextrel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::wait_until;

std::string vextrel_exe() {
  return path_utf8(testing::binary_dir() / "desktop" / "Vextrel.exe");
}

// Whether the shell knows the icon `id` of the tray's hidden window: a change of nothing to
// it succeeds only for an icon that was added.
bool shell_has_icon(HWND window, UINT id) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = window;
  d.uID = id;
  d.uFlags = 0;
  return ::Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
}

TEST(TrayWin32, StartsWithItsIconAndEchoesNotificationsAndRunsOnce) {
  TempDir tmp;
  // The default hotkey is held here, so the tray's own is refused and it says so.
  HotkeyListener holder;
  holder.start("<ctrl>+<shift>+c", [] {});
  // Nothing answers on port 9 of loopback: sign-in only waits and retries.
  ::SetEnvironmentVariableW(L"VEXTREL_API", L"http://127.0.0.1:9");
  ::SetEnvironmentVariableW(L"VEXTREL_NO_AUTOSTART", L"1");
  ChildProcess tray({vextrel_exe(), "--background"}, tmp / "tray.out", tmp / "tray.err");
  std::string out;
  auto read = [&] {
    out += tray.read_output();
    return out;
  };

  HWND window = nullptr;
  ASSERT_TRUE(wait_until(60s, [&] {
    window = ::FindWindowW(L"VextrelTrayWindow", nullptr);
    return window != nullptr || tray.poll();
  }) && window) << "no tray window; output:\n" << read();
  EXPECT_TRUE(wait_until(30s, [&] { return shell_has_icon(window, 1); }))
      << "the shell has no icon of the tray";
  EXPECT_FALSE(shell_has_icon(window, 2));

  // A notification: its text also goes to the console, as "Vextrel: {message}".
  const std::string notice =
      "Vextrel: Hotkey unavailable (the hotkey '<ctrl>+<shift>+c' is already taken by another "
      "program). Use the tray menu's Clip that.\n";
  EXPECT_TRUE(wait_until(60s, [&] { return read().find(notice) != std::string::npos; }))
      << read();
  EXPECT_EQ(read().find("No system tray here"), std::string::npos) << out;

  // A second start finds the first one and leaves.
  ProcessOptions o;
  o.timeout = 60;
  ProcessResult second = run_process({vextrel_exe()}, o);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "Vextrel is already running\n");
  EXPECT_FALSE(tray.poll()) << "the first copy ended";
  tray.kill();
}

// The length hotkeys of desktop.json are registered with the hotkey, and each press runs Clip
// that (which, without OBS or Meld, says so on the console).
TEST(TrayWin32, LengthHotkeysAreRegisteredAndEachRunsClipThat) {
  TempDir tmp;
  testing::write_file(tmp / "appdata" / "Vextrel" / "desktop.json",
                      R"({"hotkey_60": "Shift+F6", "hotkey_120": "Ctrl+Shift+F7"})");
  ::SetEnvironmentVariableW(L"APPDATA", (tmp / "appdata").wstring().c_str());
  ::SetEnvironmentVariableW(L"VEXTREL_API", L"http://127.0.0.1:9");
  ::SetEnvironmentVariableW(L"VEXTREL_NO_AUTOSTART", L"1");
  ChildProcess tray({vextrel_exe(), "--background"}, tmp / "tray.out", tmp / "tray.err");
  ::SetEnvironmentVariableW(L"APPDATA", nullptr);  // the Wine session's own again
  std::string out;
  auto read = [&] {
    out += tray.read_output();
    return out;
  };
  const std::string no_app = "Vextrel: Start OBS or Meld Studio first\n";
  const auto said = [&] {
    const std::string text = read();
    size_t n = 0;
    for (size_t at = text.find(no_app); at != std::string::npos; at = text.find(no_app, at + 1))
      ++n;
    return n;
  };
  // Each press runs Clip that once the tray has registered the keys (until then a press goes
  // nowhere, so it is pressed again).
  const std::vector<std::vector<WORD>> presses = {
      {VK_SHIFT, VK_F6}, {VK_CONTROL, VK_SHIFT, VK_F7}, {VK_CONTROL, VK_SHIFT, 'C'}};
  for (size_t i = 0; i < presses.size(); ++i) {
    SCOPED_TRACE(i);
    const size_t before = said();
    bool clipped = false;
    for (int attempt = 0; attempt < 60 && !clipped && !tray.poll(); ++attempt) {
      testing::send_keys(presses[i]);
      clipped = wait_until(1s, [&] { return said() > before; });
    }
    EXPECT_TRUE(clipped) << read();
  }
  // And each is held by the tray: this process cannot register it.
  for (const char* combination : {"<shift>+<f6>", "<ctrl>+<shift>+<f7>"}) {
    SCOPED_TRACE(combination);
    HotkeyListener probe;
    EXPECT_THROW(probe.start(combination, [] {}), HotkeyListenerError);
  }
  tray.kill();
}

// An installer closes the tray's window (WM_CLOSE) before it replaces the program, and the end
// of the session sends WM_ENDSESSION: either way the tray quits as its menu's Quit does.
TEST(TrayWin32, QuitsWhenItsWindowIsClosedOrTheSessionEnds) {
  struct Case {
    UINT message;
    WPARAM wparam;
  };
  for (const Case c : {Case{WM_CLOSE, 0}, Case{WM_ENDSESSION, TRUE}}) {
    SCOPED_TRACE(c.message);
    TempDir tmp;
    ::SetEnvironmentVariableW(L"VEXTREL_API", L"http://127.0.0.1:9");
    ::SetEnvironmentVariableW(L"VEXTREL_NO_AUTOSTART", L"1");
    ChildProcess tray({vextrel_exe(), "--background"}, tmp / "tray.out", tmp / "tray.err");
    HWND window = nullptr;
    ASSERT_TRUE(wait_until(60s, [&] {
      window = ::FindWindowW(L"VextrelTrayWindow", nullptr);
      return window != nullptr || tray.poll();
    }) && window) << "no tray window";
    ::PostMessageW(window, c.message, c.wparam, 0);
    std::optional<int> status;
    EXPECT_TRUE(wait_until(60s, [&] { return (status = tray.poll()).has_value(); }))
        << "the tray is still running";
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(wait_until(10s, [] { return !::FindWindowW(L"VextrelTrayWindow", nullptr); }));
  }
}

}  // namespace
}  // namespace vextrel
