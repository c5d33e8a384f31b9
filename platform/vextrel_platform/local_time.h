// Calendar time in the user's time zone.
#pragma once

#include <ctime>

namespace vextrel {

// `when` broken down in the local time zone (POSIX localtime_r; Windows localtime_s). A time
// the system cannot convert gives an all-zero std::tm. Any thread; never throws.
std::tm local_time(std::time_t when);

}  // namespace vextrel
