// A small WebSocket client for "ws://" URLs that exchanges whole text messages.
//
// Contract shared by every user (the OBS client, the Meld channel):
// - `WebSocket` is the interface a protocol client talks to. Tests and
//   connection factories may hand in any implementation of it.
// - `WebSocketConnection` is the real one. Opening it is bounded by a time-out,
//   and the same time-out bounds each later send and receive.
// - Every failure of the transport is a `WebSocketError` (or one of its two
//   subclasses) whose what() is a sentence that can be shown to the user as is.
// - A connection that failed or timed out is closed for good: every later send
//   or receive fails at once. Nothing reconnects; make a new connection.
// - close() may be called at any time, from any thread, any number of times. When
//   another thread is waiting in send_text or recv_text, that call fails promptly.
// - Apart from close(), one thread at a time uses a connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vextrel {

// A failed WebSocket operation: could not connect, broken connection, protocol error.
class WebSocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The time-out ran out while connecting, sending or waiting for a message.
class WebSocketTimeout : public WebSocketError {
 public:
  using WebSocketError::WebSocketError;
};

// The peer closed the connection with a close frame; code() is its close code
// (1000 normal, 4009 for a refused obs-websocket password, ...), 0 when none was given.
class WebSocketClosed : public WebSocketError {
 public:
  WebSocketClosed(const std::string& message, int code, std::string reason)
      : WebSocketError(message), code_(code), reason_(std::move(reason)) {}
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }

 private:
  int code_;
  std::string reason_;
};

// One open connection that carries text messages.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Sends one text message.
  virtual void send_text(std::string_view text) = 0;
  // Waits for the next text message and returns it.
  virtual std::string recv_text() = 0;
  // Like recv_text(), but waits at most `limit` (and never longer than the
  // connection's own time-out); WebSocketTimeout after that. The default waits
  // as recv_text() does, for connections without a clock of their own.
  virtual std::string recv_text_within(std::chrono::milliseconds limit) {
    (void)limit;
    return recv_text();
  }
  // Ends the connection; never throws.
  virtual void close() noexcept = 0;
};

// Waits for the next text message while `deadline` has not passed: the way to
// bound a whole request, answer included, when the peer may send any number of
// other messages first. Throws WebSocketTimeout, with `what` in its text, once
// the deadline is reached.
std::string recv_text_until(WebSocket& ws, std::chrono::steady_clock::time_point deadline,
                            const std::string& what);

// Given a "ws://" URL, returns an open connection or throws.
using WebSocketFactory = std::function<std::shared_ptr<WebSocket>(const std::string& url)>;

class WebSocketConnection final : public WebSocket {
 public:
  using Timeout = std::chrono::milliseconds;

  // Opens a connection to `url` ("ws://host[:port][/path]", port 80 when absent).
  // Throws std::invalid_argument for a URL it cannot use, WebSocketTimeout when
  // the TCP connection and the opening handshake take longer than `timeout`,
  // WebSocketError for any other failure.
  static std::shared_ptr<WebSocketConnection> connect(const std::string& url, Timeout timeout);

  ~WebSocketConnection() override;
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  void send_text(std::string_view text) override;
  // A binary message is an error: this layer carries text only.
  std::string recv_text() override;
  std::string recv_text_within(std::chrono::milliseconds limit) override;
  // Sends a close frame and waits (within the time-out) for the peer's answer;
  // when another thread is inside send_text/recv_text, drops the TCP connection instead.
  void close() noexcept override;

  const std::string& url() const;
  Timeout timeout() const;

 private:
  struct Impl;
  explicit WebSocketConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A time-out in (fractional) seconds as the connection's unit.
WebSocketConnection::Timeout timeout_from_seconds(double seconds);

}  // namespace vextrel
