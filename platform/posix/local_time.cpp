/*
 * Splits times into calendar fields with the reentrant calls; on failure every field is zero.
 */
#include "vextrel_platform/local_time.h"

namespace vextrel {

std::tm local_time(std::time_t when) {
  std::tm local{};
  if (!::localtime_r(&when, &local)) return std::tm{};
  return local;
}

std::tm utc_time(std::time_t when) {
  std::tm utc{};
  if (!::gmtime_r(&when, &utc)) return std::tm{};
  return utc;
}

}  // namespace vextrel
