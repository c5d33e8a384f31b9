// Device linking on the client: ask for a code, then poll it until the
// account owner approves it in the browser.
#include "vextrel_client/linking.h"

#include <algorithm>
#include <cmath>

#include "vextrel_client/http.h"
#include "vextrel_client/vextrel.h"

namespace vextrel {

// A missing key, a value that is not a string and an empty string all give nothing, so callers
// need no separate test for "".
std::optional<std::string> text_field(const Json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

// Fractions are cut toward zero (7.9 gives 7); `fallback` comes back as it is, uncut.
double whole_seconds(const Json& record, const char* key, double fallback) {
  if (!record.is_object()) return fallback;
  auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return fallback;
  return std::trunc(it->get<double>());
}

// The minimum serves as both fallback and floor, so an interval of 0 or below cannot make
// link_wait poll without a pause.
double poll_interval(const Json& authorization) {
  return std::max(MIN_POLL_INTERVAL, whole_seconds(authorization, "interval", MIN_POLL_INTERVAL));
}

// A login that is not a string is shown as its JSON text (42 gives "42"), since get<std::string>()
// would throw on it.
std::string login_of(const DeviceRecord& record) {
  if (record.login.is_null()) return "";
  return record.login.is_string() ? record.login.get<std::string>() : dump_line(record.login);
}

void check_device_record(const Json& answer) {
  if (!answer.is_object()) throw DecodeError("the service's link answer is not a JSON object");
  if (!text_field(answer, "device_token"))
    throw DecodeError("the service's link answer has no device_token");
}

// The error value is looked at before the status: "slow_down" sent with a 429 is slow_down, not
// try_later.
PollRefusal classify_poll_refusal(const ApiError& e) {
  const std::string error = e.error_value();
  if (error == "authorization_pending") return PollRefusal::pending;
  if (error == "slow_down") return PollRefusal::slow_down;
  if (error == "expired_token" || error == "access_denied") return PollRefusal::code_dead;
  if (e.status() == 429 || e.status() >= 500) return PollRefusal::try_later;
  return PollRefusal::other;
}

DeviceRecord Vextrel::link_poll(const Json& device_code) const {
  Json answer = _req("POST", "/api/device/poll", Json{{"device_code", device_code}}, false);
  check_device_record(answer);
  // The result is dereferenced untested, so check_device_record has to come first.
  return *DeviceRecord::from_json(answer);
}

Json Vextrel::link_start(const std::string& name) const {
  Json answer = _req("POST", "/api/device/start", Json{{"name", name}}, false);
  if (!answer.is_object()) throw DecodeError("the service's link code answer is not a JSON object");
  return answer;
}

DeviceRecord Vextrel::link_wait(const Json& start, double timeout, SleepFn sleep,
                                ClockFn clock) const {
  if (!sleep) sleep = real_sleep;
  if (!clock) clock = wall_clock;
  // The key must be known to exist before it is indexed: operator[] on a const Json does not
  // handle a missing one.
  if (!start.is_object() || !start.contains("device_code") || start["device_code"].is_null())
    throw DecodeError("the service's link code has no device_code");

  double interval = poll_interval(start);
  // The shorter limit wins: a timeout of 900 with expires_in 300 gives 300. Without a numeric
  // expires_in, 600 stands in.
  const double budget = std::min(timeout, [&] {
    auto it = start.find("expires_in");
    return it != start.end() && it->is_number() ? it->get<double>() : 600.0;
  }());
  const double began = clock();
  // Time is checked before the sleep, so with interval 5 and budget 12 polls fall at about 5, 10
  // and 15 seconds. A budget of 0 or less polls not even once.
  while (clock() - began < budget) {
    sleep(interval);
    try {
      DeviceRecord answer = link_poll(start["device_code"]);
      store().save(answer);
      log("Vextrel: linked as @" + login_of(answer));
      return answer;
    } catch (const ApiError& e) {
      const PollRefusal refusal = classify_poll_refusal(e);
      if (refusal == PollRefusal::pending) continue;
      if (refusal == PollRefusal::slow_down) {
        // The longer pause holds for all later polls and grows with each further slow_down: 5, 10,
        // 15.
        interval += 5;
        continue;
      }
      throw;
    }
  }
  throw TimeoutError(LINK_CODE_EXPIRED);
}

}  // namespace vextrel
