/*
 * Keeps two facts apart: wanted_, what the caller asked for, and added_, what the shell last
 * accepted. add() and both branches of handle() meet in try_add(), which ends by starting or
 * stopping the retry timer to match the result. remove() clears wanted_ first, so a later
 * broadcast adds nothing. The tooltip is kept in tooltip_ and read again at each attempt, so a
 * restarted shell gets the latest text.
 */
#include "tray_win32/notify_icon.h"

#include <algorithm>
#include <utility>

namespace vextrel::desktop {
namespace {

// Copies `text` into a fixed-size field of NOTIFYICONDATAW, cut to fit.
template <size_t N>
void set_field(wchar_t (&field)[N], const std::wstring& text) {
  // One place stays free for the terminator: with N = 128, a text of 200 characters gives n = 127
  // and the zero goes to field[127].
  const size_t n = std::min(text.size(), N - 1);
  std::copy_n(text.data(), n, field);
  field[n] = L'\0';
}

}  // namespace

NotifyIcon::NotifyIcon(HWND window, UINT id, UINT callback_message, HICON image, Options options)
    : window_(window),
      id_(id),
      callback_message_(callback_message),
      image_(image),
      options_(std::move(options)),
      taskbar_created_(::RegisterWindowMessageW(L"TaskbarCreated")) {
  if (!options_.shell)
    options_.shell = [](DWORD m, NOTIFYICONDATAW* d) { return ::Shell_NotifyIconW(m, d); };
}

NotifyIcon::~NotifyIcon() {
  remove();
}

NOTIFYICONDATAW NotifyIcon::data(UINT flags) const {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = window_;
  d.uID = id_;
  d.uFlags = flags;
  return d;
}

bool NotifyIcon::add() {
  wanted_ = true;
  if (added_) return true;
  return try_add();
}

bool NotifyIcon::try_add() {
  NOTIFYICONDATAW d = data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
  d.uCallbackMessage = callback_message_;
  d.hIcon = image_;
  set_field(d.szTip, tooltip_);
  if (options_.shell(NIM_ADD, &d)) {
    added_ = true;
  } else if (added_) {
    // The shell refuses an icon it still shows: the broadcast came without a restart.
    NOTIFYICONDATAW known = data(NIF_TIP);
    set_field(known.szTip, tooltip_);
    added_ = options_.shell(NIM_MODIFY, &known) != FALSE;
  }
  wait_for_shell(!added_);
  return added_;
}

void NotifyIcon::wait_for_shell(bool waiting) {
  if (waiting && !timer_) {
    // SetTimer counts in milliseconds: the default of 10 s gives 10000, and an interval of 0 is
    // raised to USER_TIMER_MINIMUM.
    const auto every =
        std::max<std::chrono::milliseconds::rep>(options_.retry_every.count(), USER_TIMER_MINIMUM);
    timer_ = ::SetTimer(window_, RETRY_TIMER, static_cast<UINT>(every), nullptr) != 0;
  } else if (!waiting && timer_) {
    ::KillTimer(window_, RETRY_TIMER);
    timer_ = false;
  }
}

void NotifyIcon::remove() {
  wanted_ = false;
  // Comes before the test of added_, since the timer runs just when the icon is not shown.
  wait_for_shell(false);
  if (!added_) return;
  NOTIFYICONDATAW d = data(0);
  options_.shell(NIM_DELETE, &d);
  added_ = false;
}

void NotifyIcon::set_tooltip(const std::wstring& text) {
  if (text == tooltip_) return;
  tooltip_ = text;
  if (!added_) return;
  NOTIFYICONDATAW d = data(NIF_TIP);
  set_field(d.szTip, tooltip_);
  options_.shell(NIM_MODIFY, &d);
}

void NotifyIcon::balloon(const std::wstring& title, const std::wstring& text) {
  if (!added_) return;
  NOTIFYICONDATAW d = data(NIF_INFO);
  set_field(d.szInfoTitle, title);
  set_field(d.szInfo, text);
  d.dwInfoFlags = NIIF_INFO;
  options_.shell(NIM_MODIFY, &d);
}

bool NotifyIcon::handle(UINT message, WPARAM wparam) {
  // Without the test for 0, a failed registration would make every WM_NULL, whose number is 0,
  // look like the broadcast.
  if (taskbar_created_ && message == taskbar_created_) {
    // The shell (re)started: it shows no icon of ours.
    if (wanted_) try_add();
    return true;
  }
  if (message == WM_TIMER && wparam == RETRY_TIMER) {
    if (wanted_ && !added_)
      try_add();
    else
      wait_for_shell(false);
    return true;
  }
  return false;
}

}  // namespace vextrel::desktop
