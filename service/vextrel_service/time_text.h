// Wall-clock seconds written as text with strftime.
#pragma once

#include <string>

namespace vextrel::service {

// "%Y-%m": the calendar month (UTC) that monthly usage is counted in.
std::string utc_month(double seconds);
// "%Y-%m-%d %H:%M" in local time, for titles and pages.
std::string local_minute(double seconds);

}  // namespace vextrel::service
