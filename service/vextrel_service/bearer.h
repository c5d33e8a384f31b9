// The add-on API's credential: a linked device's token as "Authorization: Bearer TOKEN".
#pragma once

#include <httplib.h>

#include <optional>

#include "vextrel_service/device_flow.h"
#include "vextrel_service/store.h"

namespace vextrel::service {

// What a request without a linked device's token is told (with status 401).
inline constexpr const char* UNAUTHORIZED =
    "this device is not linked or was revoked; link it again";

// The linked device whose token the request carries (the scheme in any case, the token
// without surrounding blanks); nothing for a missing, unknown or revoked one.
std::optional<Device> authenticate(const httplib::Request& req, DeviceFlow& flow);

// 401 with "WWW-Authenticate: Bearer" and UNAUTHORIZED.
void answer_unauthorized(httplib::Response& res);

}  // namespace vextrel::service
