/*
 * Answers the device start and poll endpoints from two scripts of replies, which a test may set
 * before or between requests. Both routes go through answer(), which records the request and picks
 * its reply under one mutex, then sends the reply after the lock is released. The getters copy the
 * recordings under that same mutex, so a test's thread can read them while the server is running.
 */
#include "support/device_service.h"

namespace vextrel::testing {

DeviceService::DeviceService(int port) {
  server_.server().Post("/api/device/start",
                        [this](const auto& req, auto& res) { answer(start_, req, res, false); });
  server_.server().Post("/api/device/poll",
                        [this](const auto& req, auto& res) { answer(poll_, req, res, true); });
  server_.start(port);
}

DeviceService::~DeviceService() {
  server_.stop();
}

void DeviceService::answer(Endpoint& endpoint, const httplib::Request& req, httplib::Response& res,
                           bool is_poll) {
  std::function<void()> hook;
  Reply reply{404, "{}"};
  {
    std::lock_guard lock(mutex_);
    endpoint.bodies.push_back(parse_json_or_discarded(req.body));
    if (endpoint.bodies.back().is_discarded()) endpoint.bodies.back() = nullptr;
    auth_headers_.push_back(req.get_header_value("Authorization"));
    // The last reply stays in the queue and so repeats: a script of A, A, B answers the fourth
    // request with B again. An endpoint with no script answers 404 with an empty object.
    if (!endpoint.script.empty()) {
      reply = endpoint.script.front();
      if (endpoint.script.size() > 1) endpoint.script.pop_front();
    }
    if (is_poll) hook = before_poll_;
  }
  // Runs with the mutex released, so the hook may call script_poll() or read the recordings
  // without a deadlock. This poll's reply is already chosen by then: a script set by the hook
  // takes effect from the next poll.
  if (hook) hook();
  res.status = reply.status;
  if (reply.broken) {
    // Promise a body, then close the connection without sending it.
    res.set_content_provider(64, "application/json",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  res.set_content(reply.body, "application/json");
}

void DeviceService::script_start(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  start_.script.assign(replies.begin(), replies.end());
}

void DeviceService::script_poll(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  poll_.script.assign(replies.begin(), replies.end());
}

void DeviceService::before_poll(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  before_poll_ = std::move(hook);
}

std::string DeviceService::link_for(const std::string& user_code) const {
  return url() + "/device?code=" + user_code;
}

Json DeviceService::authorization(const std::string& user_code, const Json& interval,
                                  const Json& expires_in) const {
  Json a = {{"device_code", "dc-" + user_code},
            {"user_code", user_code},
            {"verification_uri", url() + "/device"},
            {"verification_uri_complete", link_for(user_code)}};
  // A null argument leaves the field out altogether, rather than sending it as null.
  if (!interval.is_null()) a["interval"] = interval;
  if (!expires_in.is_null()) a["expires_in"] = expires_in;
  return a;
}

Json DeviceService::record(const std::string& login, const std::string& token) {
  return {{"device_token", token}, {"device_id", "dev-" + login}, {"login", login}};
}

std::vector<Json> DeviceService::start_requests() const {
  std::lock_guard lock(mutex_);
  return start_.bodies;
}

std::vector<Json> DeviceService::poll_requests() const {
  std::lock_guard lock(mutex_);
  return poll_.bodies;
}

std::vector<std::string> DeviceService::authorization_headers() const {
  std::lock_guard lock(mutex_);
  return auth_headers_;
}

}  // namespace vextrel::testing
