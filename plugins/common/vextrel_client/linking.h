// Small rules shared by the two ways of linking a device: the client's plain
// link_start/link_wait steps and the desktop's one-click Linker.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "vextrel_client/json_out.h"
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
std::string login_of(const Json& record);

// Throws DecodeError unless a poll answer is a usable DeviceRecord: a JSON
// object with a non-empty "device_token".
void check_device_record(const Json& answer);

}  // namespace vextrel
