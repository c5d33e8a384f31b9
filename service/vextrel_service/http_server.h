// The service's HTTP server: cpp-httplib's request handling with connection
// limits of our own. cpp-httplib 0.11 bounds only each single read, so a client
// that sends its headers a line at a time could hold a thread for ever, and it
// accepts any number of connections into its queue. Here every connection gets
// a thread of its own up to `max_connections` (more are answered 503 at once),
// a request's line and headers must arrive within `header_seconds` of the
// connection's first byte being awaited, and a connection serves at most
// `keep_alive_requests` requests with at most `keep_alive_seconds` of idleness
// between them.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vextrel::service {

struct ServerLimits {
  int max_connections = 32;       // open connections; each has a thread of its own
  double header_seconds = 10;     // the request line and headers must arrive within this
  double read_seconds = 30;       // each wait for body data
  double write_seconds = 30;      // each wait to send
  int keep_alive_requests = 100;  // requests on one connection
  double keep_alive_seconds = 5;  // idle time before the next request
};

class BoundedServer : public httplib::Server {
 public:
  explicit BoundedServer(ServerLimits limits);

  // Runs `input` as the bytes of one connection through the routes and gives
  // back everything written to it (no socket involved).
  std::string answer(std::string_view input);

  // cpp-httplib 0.11 listens with a queue of 5 connections not yet taken:
  // a burst beyond that waits for TCP to try again (a second or more). Call
  // after binding to let `max_connections` wait there instead.
  void widen_accept_queue();

 private:
  bool process_and_close_socket(socket_t sock) override;

  ServerLimits limits_;
};

}  // namespace vextrel::service
