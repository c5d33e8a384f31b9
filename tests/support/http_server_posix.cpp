// The bare sockets of the loopback test servers: Berkeley sockets, closed on exec so that no
// program a test starts holds one open.
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vextrel::testing {

namespace {

int bind_loopback(int& port_out) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_out = ntohs(addr.sin_port);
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
  ::listen(static_cast<int>(fd_), 16);
}

SilentServer::~SilentServer() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

}  // namespace vextrel::testing
