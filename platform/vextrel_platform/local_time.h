// Calendar time in the user's time zone and in UTC.
#pragma once

#include <ctime>

namespace vextrel {

// `when` broken down in the local time zone (POSIX localtime_r; Windows localtime_s). A time
// the system cannot convert gives an all-zero std::tm. Any thread; never throws.
std::tm local_time(std::time_t when);

// `when` broken down in UTC (POSIX gmtime_r; Windows gmtime_s), the same way.
std::tm utc_time(std::time_t when);

}  // namespace vextrel
