// Device linking with the OAuth 2.0 device authorization grant (RFC 8628):
// a device asks for a code, the user approves its short user code on the
// "/device" page or with "vextrel-service approve", and the device's polls
// receive a device token once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vextrel_client/json_out.h"
#include "vextrel_service/store.h"

namespace vextrel::service {

// Wall-clock time in seconds since the Unix epoch.
using Clock = std::function<double()>;
double system_clock_seconds();

struct DeviceFlowSettings {
  int interval = 5;     // seconds a device waits between polls
  int lifetime = 900;   // seconds a code stays valid
  double jitter = 1.0;  // a poll this much earlier than the interval still counts as on time
};

// The answer to a start request: the fields of a DeviceAuthorization without the URLs.
struct DeviceStart {
  std::string device_code;
  std::string user_code;  // for display, "BCDF-GHJK"
  int interval = 5;
  int expires_in = 900;
};

// A poll's answer: `error` is one of "authorization_pending", "slow_down",
// "expired_token", "access_denied", "invalid_grant", or empty when `record`
// holds the DeviceRecord.
struct PollAnswer {
  std::string error;
  Json record;
};

enum class Decision {
  done,     // the code was pending and is now approved or denied
  unknown,  // no such code
  expired,  // the code ran out
  decided,  // the code was approved, denied or used before
};

// The longest device name kept, in characters.
inline constexpr std::size_t MAX_DEVICE_NAME = 60;

// A user code as typed ("bcdf-ghjk", "BCDF GHJK") in its stored form
// ("BCDFGHJK"), or empty when it cannot be a user code.
std::string normalize_user_code(std::string_view text);
// The stored form written for people: "BCDF-GHJK".
std::string display_user_code(const std::string& code);

class DeviceFlow {
 public:
  DeviceFlow(Store& store, Clock clock, DeviceFlowSettings settings = {});

  DeviceStart start(const std::string& name);
  PollAnswer poll(const std::string& device_code);

  Decision approve(std::string_view user_code);
  Decision deny(std::string_view user_code);

  // The code waiting for a decision under this user code, if any.
  std::optional<DeviceCode> pending(std::string_view user_code);

  // The linked device that owns this token; nothing for an unknown, malformed
  // or revoked token.
  std::optional<Device> authenticate(const std::string& token);
  bool revoke(const std::string& device_id);

 private:
  Decision decide(std::string_view user_code, const std::string& to);

  Store& store_;
  Clock clock_;
  DeviceFlowSettings settings_;
};

}  // namespace vextrel::service
