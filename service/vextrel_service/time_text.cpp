/*
 * Formats wall-clock seconds through one shared helper, which breaks them down in UTC for months
 * and local time for minutes.
 */
#include "vextrel_service/time_text.h"

#include <ctime>

#include "vextrel_platform/local_time.h"

namespace vextrel::service {
namespace {

std::string format(double seconds, const char* pattern, bool utc) {
  std::time_t t = static_cast<std::time_t>(seconds);
  const std::tm tm = utc ? utc_time(t) : local_time(t);
  // Room for the longest pattern: "2024-05-01 13:45" needs 17 bytes with its terminator; if text
  // did not fit, strftime would leave buf unspecified.
  char buf[32];
  std::strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

}  // namespace

std::string utc_month(double seconds) {
  return format(seconds, "%Y-%m", true);
}

std::string local_minute(double seconds) {
  return format(seconds, "%Y-%m-%d %H:%M", false);
}

}  // namespace vextrel::service
