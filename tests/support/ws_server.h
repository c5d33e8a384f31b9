// A scripted WebSocket server for tests, listening on 127.0.0.1 on a port the
// system picks. Every accepted connection runs the script on a thread of its own;
// the script talks to the client through a WsPeer. Every wait is bounded.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vextrel::testing {

// The server's side of one connection.
class WsPeer {
 public:
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  // The next text message from the client. Throws when the client closes the
  // connection, when it breaks, or when nothing arrives within the server's time-out.
  std::string recv();
  void send(const std::string& text);
  // Sends a close frame with this code and reason and waits for the client's answer.
  void close(int code = 1000, const std::string& reason = "");
  // Ends the TCP connection without a close frame.
  void drop();

  struct Impl;
  explicit WsPeer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class WsServer {
 public:
  using Script = std::function<void(WsPeer&)>;

  explicit WsServer(Script script, std::chrono::milliseconds io_timeout = std::chrono::seconds(10));
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  // Stops listening, ends every open connection and waits for the scripts.
  // The destructor does this too.
  void stop();

  // Connections accepted so far.
  int connections() const;
  // Every text message the scripts received, in order of arrival.
  std::vector<std::string> received() const;
  // The messages of exceptions that ended scripts.
  std::vector<std::string> errors() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  int port_ = 0;
  std::thread acceptor_thread_;
};

// A TCP port on 127.0.0.1 that takes connections into its backlog but never accepts or
// answers them: a WebSocket handshake there can only time out.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// The system's own words for a refused TCP connection, as a client's error message gives them.
std::string connection_refused_text();

}  // namespace vextrel::testing
