// What a streamer is told when the clip service does not answer at all (connection refused,
// name not resolved, time-out): the address Vextrel tried, and what to do about it.
#pragma once

#include <string>
#include <string_view>

namespace vextrel::desktop {

// Whether the origin ("http://host[:port]") names this computer: localhost, 127.0.0.0/8 or
// [::1].
bool is_loopback_origin(std::string_view origin);

// The notice for the clip service at `api`: for this computer, to start the local clip
// service; otherwise, to check the internet connection.
std::string unreachable_notice(const std::string& api);

}  // namespace vextrel::desktop
