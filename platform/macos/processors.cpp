/*
 * Counts the hardware threads; an unknown count, reported as 0, becomes 1.
 */
#include "vextrel_platform/processors.h"

#include <algorithm>
#include <thread>

namespace vextrel {

int usable_processor_count() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace vextrel
