// A raw TCP connection to a loopback server, for tests that speak to it byte by byte: slow
// senders, connections that send nothing, replies read until the server hangs up.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vextrel::testing {

class LoopbackSocket {
 public:
  // Connects to 127.0.0.1:`port`; each wait to read gives up after `read_seconds`.
  LoopbackSocket(int port, int read_seconds);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool connected() const;
  // Sends all of `bytes`; false when the connection failed.
  bool send_all(std::string_view bytes);
  // Up to `max` bytes that have arrived, left to be read; "" when none has, without waiting.
  std::string peek(std::size_t max);
  // What the server sends until it ends the connection, and whether it did (a closed
  // connection, or with `reset_ends` a reset one too) before a wait to read ran out or
  // another error came.
  std::pair<std::string, bool> read_to_end(bool reset_ends = true);
  void close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Sends `request` on a fresh connection (as much of it as the server takes before it hangs
// up) and reads until the server closes it (each wait at most 20 seconds); "<no end of
// connection>" is added when it never closed it (a reset counts as no end).
std::string raw_exchange(int port, const std::string& request);

}  // namespace vextrel::testing
