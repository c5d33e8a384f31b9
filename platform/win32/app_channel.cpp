// The application channel on Windows: a message-only window of class "VextrelAppChannel" on a
// thread of the channel's own; a request is the registered window message
// "com.vextrel.Desktop.Clip", sent to that window, which answers 1 once the callback returned.
#include "vextrel_platform/app_channel.h"

#include <windows.h>

#include <future>
#include <thread>

namespace vextrel {
namespace {

// A clip request goes from request_clip, usually in another process, to channel_proc on the
// serving thread, and the callback's outcome travels back as the message result. The AppChannel
// constructor starts that thread and waits on a promise until serve has made the window or failed.
// The window stores a pointer to Impl::on_clip, so Impl has to outlive it; the destructor
// therefore ends the message loop and joins the thread first.
constexpr wchar_t CLASS_NAME[] = L"VextrelAppChannel";
// Neither answer is 0, the result DefWindowProcW gives for a message it does not know, so an
// unhandled request cannot pass for a clip.
constexpr LRESULT TOOK_IT = 1;
constexpr LRESULT FAILED = 2;

UINT clip_message() {
  static const UINT message = ::RegisterWindowMessageW(L"com.vextrel.Desktop.Clip");
  return message;
}

LRESULT CALLBACK channel_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  // This message still goes on to DefWindowProcW, because a zero result here would make
  // CreateWindowExW fail.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  } else if (message != 0 && message == clip_message()) {
    auto* on_clip =
        reinterpret_cast<AppChannel::Callback*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    // The callback runs on the channel's thread while the sender waits, and its exceptions must
    // not unwind into the system code that called this procedure.
    try {
      (*on_clip)();
      return TOOK_IT;
    } catch (...) {
      return FAILED;
    }
  }
  return ::DefWindowProcW(window, message, w, l);
}

// Message-only windows are left out of ordinary top-level searches, hence the HWND_MESSAGE parent.
HWND find_channel() {
  return ::FindWindowExW(HWND_MESSAGE, nullptr, CLASS_NAME, nullptr);
}

}  // namespace

struct AppChannel::Impl {
  Callback on_clip;
  std::thread thread;
  DWORD thread_id = 0;

  // On the channel's thread: the window, `ready`, then its messages until WM_QUIT.
  void serve(std::promise<void> ready) {
    thread_id = ::GetCurrentThreadId();
    HWND window = nullptr;
    try {
      if (!clip_message()) throw AppChannelError("cannot register the channel's window message");
      if (find_channel()) throw AppChannelError("another Vextrel serves the channel");
      WNDCLASSEXW type{};
      type.cbSize = sizeof type;
      type.lpfnWndProc = channel_proc;
      type.hInstance = ::GetModuleHandleW(nullptr);
      type.lpszClassName = CLASS_NAME;
      // The class stays registered after a channel closes, so a later channel in the same process
      // finds it there already.
      if (!::RegisterClassExW(&type) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        throw AppChannelError("cannot register the channel's window class");
      window = ::CreateWindowExW(0, CLASS_NAME, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 ::GetModuleHandleW(nullptr), &on_clip);
      if (!window) throw AppChannelError("cannot create the channel's window");
      // thread_id is set before this, so the constructor's get() makes it visible to the
      // destructor's thread.
      ready.set_value();
    } catch (...) {
      ready.set_exception(std::current_exception());
      return;
    }
    MSG message;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    ::DestroyWindow(window);
  }
};

AppChannel::AppChannel(Callback on_clip, std::chrono::milliseconds limit)
    : impl_(std::make_unique<Impl>()) {
  impl_->on_clip = std::move(on_clip);
  std::promise<void> ready;
  std::future<void> served = ready.get_future();
  impl_->thread = std::thread([impl = impl_.get(), ready = std::move(ready)]() mutable {
    impl->serve(std::move(ready));
  });
  if (served.wait_for(limit) != std::future_status::ready) {
    // Never seen: window creation does not wait on other programs.
    impl_->thread.detach();
    throw AppChannelError("the channel's window did not come up");
  }
  try {
    served.get();
  } catch (...) {
    // ~AppChannel does not run when the constructor throws, and destroying a joinable std::thread
    // would terminate the program.
    impl_->thread.join();
    throw;
  }
}

AppChannel::~AppChannel() {
  if (!impl_->thread.joinable()) return;
  // The thread's queue exists: it made its window before the constructor returned.
  ::PostThreadMessageW(impl_->thread_id, WM_QUIT, 0, 0);
  impl_->thread.join();
}

void request_clip(std::chrono::milliseconds limit) {
  HWND window = find_channel();
  const UINT message = clip_message();
  if (!window || !message) throw AppNotRunning("no Vextrel tray app runs in this desktop session");
  DWORD_PTR result = 0;
  // The limit covers the callback's whole run, since the answer comes only after it returns.
  if (!::SendMessageTimeoutW(window, message, 0, 0, SMTO_ABORTIFHUNG,
                             static_cast<UINT>(limit.count()), &result))
    throw AppChannelError("the tray app does not answer");
  if (result != TOOK_IT) throw AppChannelError("the tray app did not clip");
}

}  // namespace vextrel
