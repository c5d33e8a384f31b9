/*
 * Runs an HTTP server on a thread of its own, and supplies ports that refuse connections or stay
 * silent. The port is known once start() has bound it, so url() is of use only after that call.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace vextrel::testing {

LoopbackHttpServer::LoopbackHttpServer() = default;

LoopbackHttpServer::~LoopbackHttpServer() {
  stop();
}

void LoopbackHttpServer::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Polls at 1 ms steps, for about two seconds at most, until the new thread is listening.
  for (int i = 0; i < 2000 && !server_.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackHttpServer::stop() {
  // The thread is joinable only between start() and the first stop(), so a repeated call, such as
  // the destructor's, does nothing.
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

namespace {

int bind_loopback(int& port_out) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname() then tells which port it took.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_out = ntohs(addr.sin_port);
  // The caller owns the descriptor and must close it.
  return fd;
}

}  // namespace

int refused_port() {
  int port = 0;
  int fd = bind_loopback(port);
  ::close(fd);
  return port;
}

SilentServer::SilentServer() {
  fd_ = bind_loopback(port_);
  // The kernel completes handshakes into the backlog; nobody ever reads.
  ::listen(fd_, 16);
}

SilentServer::~SilentServer() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vextrel::testing
