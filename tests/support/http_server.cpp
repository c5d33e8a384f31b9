/*
 * Binds the port on the caller's thread and only then starts the listening thread, so url() holds
 * the real port once start() returns.
 */
#include "support/http_server.h"

#include <chrono>
#include <stdexcept>

namespace vextrel::testing {

LoopbackHttpServer::LoopbackHttpServer() = default;

LoopbackHttpServer::~LoopbackHttpServer() {
  stop();
}

void LoopbackHttpServer::start(int port) {
  if (port == 0)
    port_ = server_.bind_to_any_port("127.0.0.1");
  else
    port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  for (int i = 0; i < 2000 && !server_.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackHttpServer::stop() {
  // False before start() and after a first stop(), so the destructor may follow an explicit
  // stop().
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

}  // namespace vextrel::testing
