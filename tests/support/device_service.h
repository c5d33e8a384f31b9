// A stand-in for the clip service's device endpoints on a real loopback HTTP
// server. Each endpoint plays a script of answers in turn; the last answer
// repeats once the script is used up. Every request body is recorded.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "vextrel_client/json_out.h"

namespace vextrel::testing {

struct Reply {
  int status = 200;
  std::string body;     // sent as application/json
  bool broken = false;  // the connection drops in the middle of the answer

  static Reply json(const Json& body, int status = 200) { return {status, dump_line(body)}; }
  static Reply error(int status, const std::string& error) {
    return json(Json{{"error", error}}, status);
  }
  static Reply raw(int status, std::string body) { return {status, std::move(body)}; }
  static Reply drop() { return {200, "", true}; }
};

class DeviceService {
 public:
  // Listening when constructed, on `port` or on one the system picks.
  explicit DeviceService(int port = 0);
  ~DeviceService();

  std::string url() const { return server_.url(); }

  void script_start(std::vector<Reply> replies);
  void script_poll(std::vector<Reply> replies);
  // Runs on the server's thread before each poll is answered.
  void before_poll(std::function<void()> hook);

  // A DeviceAuthorization for `user_code` whose links point at this server.
  Json authorization(const std::string& user_code, const Json& interval = 5,
                     const Json& expires_in = 900) const;
  std::string link_for(const std::string& user_code) const;
  // A DeviceRecord as the service hands it out.
  static Json record(const std::string& login, const std::string& token = "tok-1");

  std::vector<Json> start_requests() const;  // bodies (null when not JSON)
  std::vector<Json> poll_requests() const;
  std::vector<std::string> authorization_headers() const;  // one per request, "" when absent

 private:
  struct Endpoint {
    std::deque<Reply> script;
    std::vector<Json> bodies;
  };
  void answer(Endpoint& endpoint, const httplib::Request& req, httplib::Response& res,
              bool is_poll);

  mutable std::mutex mutex_;
  Endpoint start_, poll_;
  std::function<void()> before_poll_;
  std::vector<std::string> auth_headers_;
  LoopbackHttpServer server_;
};

// A clock that only moves when the code under test sleeps; every sleep is
// recorded. Not for use from two threads at once.
struct FakeTime {
  double now = 1'700'000'000;
  std::vector<double> sleeps;
  std::function<void(double)> on_sleep;  // runs after a sleep is recorded

  std::function<void(double)> sleep() {
    return [this](double seconds) {
      sleeps.push_back(seconds);
      now += seconds;
      if (on_sleep) on_sleep(seconds);
    };
  }
  std::function<double()> clock() {
    return [this] { return now; };
  }
};

}  // namespace vextrel::testing
