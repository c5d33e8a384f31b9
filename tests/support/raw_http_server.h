// A loopback HTTP peer that works on the raw bytes of each exchange: it records
// the request head exactly as sent (header order included) and can answer with
// any bytes, reset the connection part-way through the body, or never answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vextrel::testing {

struct RawRequest {
  std::string request_line;                                  // "POST /path?q HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;                                          // as received (maybe cut short)
  bool chunked = false;                                      // Transfer-Encoding: chunked
  std::string header(const std::string& name) const;         // first value, "" when absent
};

struct RawReply {
  std::string bytes;  // written as is, then the connection is closed
  // After this many body bytes, close the connection with a reset instead.
  std::optional<size_t> reset_after_body_bytes;
  bool stall = false;  // read the request, then keep the connection open and silent
  // Writes the head at once and then the body one byte at a time, this far apart.
  std::optional<std::chrono::milliseconds> trickle = std::nullopt;
};

class RawHttpServer {
 public:
  // `plan` is asked right after the request head arrives.
  using Plan = std::function<RawReply(const RawRequest& head)>;
  explicit RawHttpServer(Plan plan);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RawRequest> requests() const;

  // A complete HTTP/1.1 answer with a JSON or text body.
  static std::string reply(int status, const std::string& body,
                           const std::string& content_type = "application/json");

 private:
  void serve();
  // A socket: a descriptor on POSIX, a SOCKET on Windows.
  using Socket = std::intptr_t;
  void handle(Socket fd);

  Plan plan_;
  Socket listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;
  std::vector<Socket> held_;
};

}  // namespace vextrel::testing
