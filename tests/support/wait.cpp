/*
 * Polls on the calling thread, against a steady clock that system time changes cannot move.
 */
#include "support/wait.h"

#include <thread>

namespace vextrel::testing {

bool wait_until(std::chrono::milliseconds limit, std::chrono::milliseconds every,
                const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    // Checked after asking, so a zero limit still asks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
  return wait_until(limit, std::chrono::milliseconds(100), ready);
}

}  // namespace vextrel::testing
