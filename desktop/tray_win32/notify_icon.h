// The tray's icon in the shell's notification area (Shell_NotifyIconW), kept there while the
// shell comes and goes. At log-in the program may start before the taskbar: the first add
// then fails, and the icon is added once the shell announces itself with the broadcast
// "TaskbarCreated", or at the latest by a retry on a timer of the icon's window, should that
// broadcast be missed. The same broadcast after a restart of the shell, which forgets every
// icon, adds it again.
//
// Everything here runs on the thread of the icon's window, whose window procedure hands its
// messages to handle() first.
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <functional>
#include <string>

namespace vextrel::desktop {

class NotifyIcon {
 public:
  // The shell's call, Shell_NotifyIconW unless told otherwise.
  using ShellCall = std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)>;

  struct Options {
    ShellCall shell;
    // How often a failed add is tried again while the shell has not announced itself.
    std::chrono::milliseconds retry_every{std::chrono::seconds(10)};
  };

  // The icon `id` of `window`, whose mouse messages arrive there as `callback_message`;
  // `image` stays the caller's. Not shown before add().
  NotifyIcon(HWND window, UINT id, UINT callback_message, HICON image, Options options);
  ~NotifyIcon();  // takes the icon away
  NotifyIcon(const NotifyIcon&) = delete;
  NotifyIcon& operator=(const NotifyIcon&) = delete;

  // Shows the icon; false when the shell has no notification area right now, in which case
  // it is shown once one comes up.
  bool add();
  // Whether the shell shows the icon, as far as this side knows.
  bool added() const { return added_; }
  // Takes the icon away, and gives up waiting for the shell.
  void remove();

  // The tooltip; kept for a later add while the icon is not shown.
  void set_tooltip(const std::wstring& text);
  // A balloon next to the icon; nothing while it is not shown.
  void balloon(const std::wstring& title, const std::wstring& text);

  // A message of the icon's window: the shell's broadcast and the retry timer are the icon's
  // (true: handled, nothing else is to be done with it).
  bool handle(UINT message, WPARAM wparam);

  // The timer of the window that the icon uses for its retries.
  static constexpr UINT_PTR RETRY_TIMER = 0x5645;

 private:
  NOTIFYICONDATAW data(UINT flags) const;
  bool try_add();
  void wait_for_shell(bool waiting);

  HWND window_;
  UINT id_;
  UINT callback_message_;
  HICON image_;
  Options options_;
  UINT taskbar_created_;  // the shell's broadcast message, 0 when it cannot be registered
  std::wstring tooltip_;
  bool wanted_ = false;  // add() was asked for and remove() was not
  bool added_ = false;
  bool timer_ = false;
};

}  // namespace vextrel::desktop
