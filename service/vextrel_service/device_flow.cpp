/*
 * Links devices to the account by the device flow of RFC 8628. start() issues a long device code
 * for the device and a short user code for the person; approve() or deny() settles the user code
 * while the device calls poll() with its own. Once approved, a poll redeems the code for a token,
 * which authenticate() checks on later requests. The state is kept in the Store, so a decision can
 * come from another process, and device codes and tokens are stored only as SHA-256 hashes.
 */
#include "vextrel_service/device_flow.h"

#include <chrono>
#include <stdexcept>

#include "vextrel_client/unicode.h"
#include "vextrel_service/secrets.h"

namespace vextrel::service {
namespace {

// Consonants only (RFC 8628, section 6.1): no vowels, so no words, and no
// letters that look alike.
constexpr std::string_view USER_CODE_ALPHABET = "BCDFGHJKLMNPQRSTVWXZ";
// 20 letters in 8 places give 25.6 billion codes.
constexpr std::size_t USER_CODE_LENGTH = 8;
constexpr std::string_view TOKEN_PREFIX = "vxd1";

// Makes a client's name fit to display: "\tMy\nPC " becomes "My PC". The limit counts code points,
// not bytes, so no character is cut in half, and it applies before the outer spaces are trimmed.
std::string device_name(const std::string& name) {
  std::u32string cps = decode_utf8(name);
  std::u32string kept;
  for (char32_t cp : cps) {
    if (kept.size() == MAX_DEVICE_NAME) break;
    kept += is_printable(cp) || cp == U' ' ? cp : U' ';
  }
  std::string out = encode_utf8(kept);
  auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "Unnamed device";
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

}  // namespace

double system_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Gives the stored form of a typed code, or an empty string if it cannot be one: "bcdf-ghjk"
// becomes "BCDFGHJK", while a vowel or a wrong length gives an empty string.
std::string normalize_user_code(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '-' || c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (USER_CODE_ALPHABET.find(c) == std::string_view::npos) return {};
    out += c;
  }
  return out.size() == USER_CODE_LENGTH ? out : std::string();
}

std::string display_user_code(const std::string& code) {
  if (code.size() != USER_CODE_LENGTH) return code;
  return code.substr(0, 4) + "-" + code.substr(4);
}

DeviceFlow::DeviceFlow(Store& store, Clock clock, DeviceFlowSettings settings)
    : store_(store), clock_(std::move(clock)), settings_(settings) {}

DeviceStart DeviceFlow::start(const std::string& name) {
  const double now = clock_();
  // Codes are kept a day past their end so late polls still get "expired_token".
  store_.purge_codes(now - 86400);
  std::string user_code;
  for (int attempt = 0;; ++attempt) {
    user_code = random_from_alphabet(USER_CODE_ALPHABET, USER_CODE_LENGTH);
    // The person names a request by this code alone, so two live requests must not share one.
    // After 22 taken codes in a row the loop gives up.
    if (!store_.user_code_live(user_code, now)) break;
    if (attempt > 20) throw std::runtime_error("could not find a free user code");
  }
  DeviceStart started;
  started.device_code = random_token(32);
  started.user_code = display_user_code(user_code);
  started.interval = settings_.interval;
  started.expires_in = settings_.lifetime;

  DeviceCode code;
  // Stored without the dash, the form that normalize_user_code() produces for lookups.
  code.user_code = user_code;
  code.name = device_name(name);
  code.state = "pending";
  code.created = now;
  code.expires = now + settings_.lifetime;
  // Counts as a poll, so the device has to wait one interval before its first real one.
  code.last_poll = now;
  code.interval = settings_.interval;
  store_.add_device_code(sha256_hex(started.device_code), code);
  return started;
}

PollAnswer DeviceFlow::poll(const std::string& device_code) {
  const double now = clock_();
  auto code = device_code.empty() ? std::nullopt : store_.code_by_hash(sha256_hex(device_code));
  if (!code) return {"invalid_grant", {}};
  // Tested before the denied state, so a denied code past its end also answers "expired_token". An
  // approved code must be collected before its end too.
  if (code->state == "used" || now >= code->expires) return {"expired_token", {}};
  if (code->state == "denied") return {"access_denied", {}};

  const bool too_soon = now - code->last_poll < code->interval - settings_.jitter;
  // Saved even for an early poll, so the wait starts again. With an interval of 5 and a jitter of
  // 1, polling every 3 seconds gets "slow_down" each time, even after approval; waiting 4 seconds
  // is enough.
  store_.set_code_poll_time(code->id, now);
  if (too_soon) return {"slow_down", {}};
  if (code->state != "approved") return {"authorization_pending", {}};

  Device device;
  device.id = "d" + random_hex(8);
  device.name = code->name;
  device.created = now;
  device.last_seen = now;
  // The token names its device so that it is checked against one stored hash.
  std::string token = std::string(TOKEN_PREFIX) + "." + device.id + "." + random_token(32);
  // The state may have changed since it was read above. If the store refuses to redeem the code,
  // the new token is not handed out.
  if (!store_.redeem_code(code->id, device, sha256_hex(token))) return {"expired_token", {}};

  Json record = Json::object();
  record["device_token"] = token;
  record["device_id"] = device.id;
  record["login"] = store_.account().login;
  return {"", record};
}

Decision DeviceFlow::decide(std::string_view user_code, const std::string& to) {
  std::string normal = normalize_user_code(user_code);
  if (normal.empty()) return Decision::unknown;
  auto code = store_.code_by_user_code(normal);
  if (!code) return Decision::unknown;
  // Tested before the expiry, so a settled code reports "decided" even after its end.
  if (code->state != "pending") return Decision::decided;
  if (clock_() >= code->expires) return Decision::expired;
  // The change applies only if the code is still pending, so the later of two simultaneous
  // decisions gets "decided".
  return store_.change_code_state(code->id, "pending", to) ? Decision::done : Decision::decided;
}

Decision DeviceFlow::approve(std::string_view user_code) {
  return decide(user_code, "approved");
}
Decision DeviceFlow::deny(std::string_view user_code) {
  return decide(user_code, "denied");
}

std::optional<DeviceCode> DeviceFlow::pending(std::string_view user_code) {
  std::string normal = normalize_user_code(user_code);
  if (normal.empty()) return std::nullopt;
  auto code = store_.code_by_user_code(normal);
  if (!code || code->state != "pending" || clock_() >= code->expires) return std::nullopt;
  return code;
}

std::optional<Device> DeviceFlow::authenticate(const std::string& token) {
  // vxd1.<device id>.<secret>
  auto first = token.find('.');
  // Only the first two dots separate the parts, and the hex device id contains none.
  auto second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos || token.substr(0, first) != TOKEN_PREFIX) return std::nullopt;
  std::string device_id = token.substr(first + 1, second - first - 1);
  if (device_id.empty() || device_id.size() > 64) return std::nullopt;
  auto found = store_.active_device(device_id);
  // The hash covers the whole token, prefix and id included. The constant-time comparison keeps
  // the response time from showing how much of the hash matched.
  if (!found || !constant_time_equal(sha256_hex(token), found->second)) return std::nullopt;
  const double now = clock_();
  // Limits writes to one a minute per device in a steady run of requests. The returned device
  // still carries the earlier last_seen.
  if (now - found->first.last_seen >= 60) store_.touch_device(device_id, now);
  return found->first;
}

bool DeviceFlow::revoke(const std::string& device_id) {
  return store_.revoke_device(device_id, clock_());
}

}  // namespace vextrel::service
