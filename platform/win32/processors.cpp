#include "vextrel_platform/processors.h"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

namespace vextrel {

int usable_processor_count() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0)
    return std::max(1, std::popcount(static_cast<unsigned long long>(process_mask)));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace vextrel
