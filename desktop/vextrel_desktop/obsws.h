// A small client of the obs-websocket 5 protocol: the opening handshake with
// password authentication, then one request at a time, each answered by its own
// response. It subscribes to no events.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "vextrel_client/json_out.h"
#include "vextrel_client/websocket.h"
#include "vextrel_desktop/obs_websocket_config.h"

namespace vextrel::desktop {

// OBS answered a request with a failed status.
// what(): "{request} failed ({code}) {comment}" without white space at either end.
class OBSError : public std::runtime_error {
 public:
  OBSError(std::string request, int code, std::string comment = "");
  const std::string& request() const { return request_; }
  int code() const { return code_; }
  const std::string& comment() const { return comment_; }

 private:
  std::string request_;
  int code_;
  std::string comment_;
};

// The handshake failed on the password: none was given, or OBS refused it.
class AuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The obs-websocket 5 authentication string for a password and a Hello's salt and challenge.
std::string auth_string(const std::string& password, const std::string& salt,
                        const std::string& challenge);

// A random UUID (version 4) as 32 lowercase hexadecimal digits without hyphens.
std::string new_request_id();

class OBSClient {
 public:
  // Not connected until connect(). Without a factory the client opens the
  // WebSocket itself, with `timeout` seconds for connecting and for each send and
  // receive.
  explicit OBSClient(std::string host = "127.0.0.1", int port = DEFAULT_PORT,
                     std::string password = "", WebSocketFactory ws_factory = nullptr,
                     double timeout = 5.0);
  ~OBSClient();
  OBSClient(const OBSClient&) = delete;
  OBSClient& operator=(const OBSClient&) = delete;

  // Opens the connection and identifies. Throws the transport's error when it
  // cannot connect, std::runtime_error when the peer is no obs-websocket 5
  // server, AuthError when the password is missing or refused.
  OBSClient& connect();

  // Sends one request and returns its responseData (an empty object when there
  // is none). Throws OBSError when OBS reports a failure, the transport's error
  // when the connection breaks or a receive times out. Safe from several threads.
  Json call(const std::string& request_type, const std::optional<Json>& data = std::nullopt);

  // Closes the connection, if any, and forgets it. Never throws; safe at any
  // time, from any thread, any number of times. A call waiting in another thread
  // then fails with the transport's error.
  void close() noexcept;

  const std::string& url() const { return url_; }
  const std::string& password() const { return password_; }
  double timeout() const { return timeout_; }
  bool connected() const;

 private:
  std::shared_ptr<WebSocket> current() const;
  [[noreturn]] void fail_handshake(const std::string& message);

  const std::string url_;
  const std::string password_;
  const WebSocketFactory ws_factory_;
  const double timeout_;

  mutable std::mutex ws_mutex_;  // guards the pointer `ws_` only
  std::shared_ptr<WebSocket> ws_;
  std::mutex lock_;  // one request and its response at a time
};

}  // namespace vextrel::desktop
