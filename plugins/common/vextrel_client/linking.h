// Small rules shared by the two ways of linking a device: the client's plain
// link_start/link_wait steps and the desktop's one-click Linker.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "vextrel_client/json_out.h"
#include "vextrel_client/vextrel.h"
#include "vextrel_platform/host.h"  // host_name(), for the device name

namespace vextrel {

// The shortest wait between two polls of one code, in seconds.
inline constexpr double MIN_POLL_INTERVAL = 5;
// The longest device name the service accepts, in characters.
inline constexpr size_t MAX_DEVICE_NAME = 60;
// link_wait's time-out message.
inline constexpr const char* LINK_CODE_EXPIRED = "link code expired; start again";

// A field of a service answer that is a non-empty text; nothing otherwise.
std::optional<std::string> text_field(const Json& record, const char* key);

// The whole part of a numeric field of a service answer, or `fallback` when the
// field is absent or not a number.
double whole_seconds(const Json& record, const char* key, double fallback);

// The poll interval a DeviceAuthorization asks for: the whole part of its
// "interval", at least MIN_POLL_INTERVAL (which is also the default).
double poll_interval(const Json& authorization);

// The account name of a DeviceRecord as shown after "@" ("" when it has none).
std::string login_of(const DeviceRecord& record);

// Throws DecodeError unless a poll answer is a usable DeviceRecord: a JSON
// object with a non-empty "device_token".
void check_device_record(const Json& answer);

// What a poll of a link code that the service refused means. Each way of linking
// decides how to wait after each of these; the meaning of the answers lives here.
enum class PollRefusal {
  pending,    // "authorization_pending": not approved yet, poll again
  slow_down,  // "slow_down": poll again, less often
  code_dead,  // "expired_token", "access_denied": this code is of no further use
  try_later,  // no such value, status 429 or 500 and above: the service is busy
  other,      // anything else
};

// The answer's error value decides before its status does.
PollRefusal classify_poll_refusal(const ApiError& e);

}  // namespace vextrel
