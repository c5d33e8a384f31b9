/*
 * Breaks a time down into local calendar fields.
 */
#include "vextrel_platform/local_time.h"

namespace vextrel {

std::tm local_time(std::time_t when) {
  std::tm local{};
  // On failure, such as a negative time, all fields are zero; tm_mday 0 is no real date.
  if (::localtime_s(&local, &when) != 0) return std::tm{};
  return local;
}

}  // namespace vextrel
