// The bare sockets of the loopback test servers: Winsock, not inherited by the programs a
// test starts.
#include "support/http_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <stdexcept>

namespace vextrel::testing {

namespace {

SOCKET bind_loopback(int& port_out) {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  });
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    throw std::runtime_error("bind failed");
  }
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  port_out = ntohs(addr.sin_port);
  return s;
}

}  // namespace

int refused_port() {
  int port = 0;
  ::closesocket(bind_loopback(port));
  return port;
}

SilentServer::SilentServer() {
  fd_ = static_cast<std::intptr_t>(bind_loopback(port_));
  // The system completes handshakes into the backlog; nobody ever reads.
  ::listen(static_cast<SOCKET>(fd_), 16);
}

SilentServer::~SilentServer() {
  if (fd_ != -1) ::closesocket(static_cast<SOCKET>(fd_));
}

}  // namespace vextrel::testing
