// Waiting until the program is asked to stop: Ctrl-C, or the system's request to end it.
//   POSIX: SIGINT and SIGTERM, blocked in every thread and taken with sigwait().
//   Windows: a console control handler (Ctrl-C, Ctrl-Break, the console window closing, the
//     user logging off or the system shutting down) that sets an event.
#pragma once

namespace vextrel {

// One per program, made on the main thread before any other thread starts (POSIX: threads
// started later inherit the blocked signals, so none of them is ended by one).
class StopRequests {
 public:
  StopRequests();
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Returns when a stop request comes (at once when one came since this object was made).
  void wait();
};

}  // namespace vextrel
