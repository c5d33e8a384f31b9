// A real HTTP server on 127.0.0.1 for tests, on a port the system picks.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>
#include <thread>

namespace vextrel::testing {

class LoopbackHttpServer {
 public:
  // Register routes on server() before calling start().
  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  httplib::Server& server() { return server_; }
  // Listens on `port`, or on one the system picks when it is 0.
  void start(int port = 0);
  void stop();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
int refused_port();

// A server that accepts connections and never answers; for time-out tests.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // A socket: a descriptor on POSIX, a SOCKET on Windows; -1 when there is none.
  std::intptr_t fd_ = -1;
  int port_ = 0;
};

}  // namespace vextrel::testing
