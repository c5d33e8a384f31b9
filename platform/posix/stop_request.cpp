/*
 * Blocks SIGINT and SIGTERM on construction, so that wait() can take one synchronously instead of
 * it ending the process.
 */
#include "vextrel_platform/stop_request.h"

#include <pthread.h>
#include <signal.h>

namespace vextrel {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

struct StopRequests::Window {};

StopRequests::StopRequests(std::string_view) {
  // Threads started later inherit this mask; one started earlier could still receive the signal
  // and bypass wait().
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopRequests::~StopRequests() = default;

void StopRequests::wait() {
  const sigset_t set = stop_signals();
  int signal_number = 0;
  sigwait(&set, &signal_number);
}

}  // namespace vextrel
