// The running tray application's channel for requests from other processes of the same user
// in the same desktop session: "Vextrel --clip" asks the tray to run Clip that, so that a key
// bound in the desktop's own keyboard settings can clip where a global hotkey cannot reach.
//
//   Linux: the session bus. The tray owns the name com.vextrel.Desktop and serves the object
//     /com/vextrel/Desktop, interface com.vextrel.Desktop, method Clip(); a bus connection
//     and thread of the channel's own answer it.
//   Windows: a message-only window of the tray's, of class "VextrelAppChannel", on a thread
//     of the channel's own; the request is the registered window message
//     "com.vextrel.Desktop.Clip", sent to it.
//   macOS: not available; both ends say so.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace vextrel {

// The channel cannot be served or reached; what() is a sentence part for the user.
class AppChannelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nothing serves the channel: no tray application runs in this session.
class AppNotRunning : public AppChannelError {
 public:
  using AppChannelError::AppChannelError;
};

inline constexpr std::chrono::milliseconds APP_CHANNEL_LIMIT{10000};

// Serves the channel while it exists.
class AppChannel {
 public:
  using Callback = std::function<void()>;

  // Returns once other processes can reach the channel. `on_clip` runs on the channel's own
  // thread for each request, which is answered once it returns (an exception it throws is
  // answered as a failure); it should hand longer work to another thread. Throws
  // AppChannelError when the channel cannot be served (no session bus, another process
  // serves it, not available on this system) or does not come up within `limit`.
  explicit AppChannel(Callback on_clip, std::chrono::milliseconds limit = APP_CHANNEL_LIMIT);
  ~AppChannel();  // stops serving; not from `on_clip`
  AppChannel(const AppChannel&) = delete;
  AppChannel& operator=(const AppChannel&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Asks the application serving the channel to run Clip that; returns once it took the
// request. Throws AppNotRunning when nothing serves the channel, AppChannelError for any
// other failure (no session bus, no answer within `limit`, not available on this system).
void request_clip(std::chrono::milliseconds limit = APP_CHANNEL_LIMIT);

}  // namespace vextrel
