// Waiting until the program is asked to stop: Ctrl-C, or the system's request to end it.
//   POSIX: SIGINT and SIGTERM, blocked in every thread and taken with sigwait().
//   Windows: a console control handler (Ctrl-C, Ctrl-Break, the console window closing, the
//     user logging off or the system shutting down) that sets an event; and, when a window
//     class is given, a hidden top-level window of that class on a thread of its own, for
//     which WM_CLOSE and the end of the session (WM_ENDSESSION) are stop requests too: that is
//     how an installer and the log-off of a program without a console ask it to stop.
#pragma once

#include <memory>
#include <string_view>

namespace vextrel {

// One per program, made on the main thread before any other thread starts (POSIX: threads
// started later inherit the blocked signals, so none of them is ended by one).
class StopRequests {
 public:
  // `window_class` (ASCII): the class of the hidden window that takes stop requests on Windows
  // (FindWindow finds the program by it); empty for none. Unused elsewhere.
  explicit StopRequests(std::string_view window_class = {});
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Returns when a stop request comes (at once when one came since this object was made).
  void wait();

 private:
  struct Window;
  std::unique_ptr<Window> window_;
};

}  // namespace vextrel
