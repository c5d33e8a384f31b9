/*
 * Tests whether a TCP port accepts connections, and wraps the Winsock calls for waiting,
 * transferring, closing and reading addresses on sockets that callers already hold. The port test
 * starts Winsock on first use; the socket wrappers do not, so it must already be running for them.
 * Failures come back as false or -1, except from the calls that return nothing.
 */
#include "vextrel_platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "vextrel_platform/utf16_win32.h"

namespace vextrel {
namespace {

// Winsock is started once for the program's life (WSAStartup counts its callers, so this
// does not disturb other users of it in the same process).
bool winsock_ready() {
  // The static's initializer runs once even with several threads calling, and a failed start is
  // remembered, not retried.
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

bool tcp_port_open(const std::string& host, int port, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535 || !winsock_ready()) return false;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  ADDRINFOW* found = nullptr;
  if (::GetAddrInfoW(utf16::widen(host).c_str(), std::to_wstring(port).c_str(), &hints,
                     &found) != 0)
    return false;
  bool open = false;
  // WSAPoll takes a negative wait as endless, so a timeout of -5 becomes 0. The wait applies to
  // each address in turn: two silent ones at 500 ms take about a second.
  const INT wait_ms = static_cast<INT>(std::clamp<long long>(timeout.count(), 0, INT_MAX));
  for (ADDRINFOW* a = found; a && !open; a = a->ai_next) {
    SOCKET s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                            WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) continue;
    // A blocking connect would wait for the system's own time limit instead of `wait_ms`.
    u_long non_blocking = 1;
    if (::ioctlsocket(s, FIONBIO, &non_blocking) == 0) {
      if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
        open = true;
      } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
        // A refused connection shows as POLLERR/POLLHUP, a completed one as POLLWRNORM.
        WSAPOLLFD p{};
        p.fd = s;
        p.events = POLLWRNORM;
        if (::WSAPoll(&p, 1, wait_ms) == 1 && (p.revents & POLLWRNORM)) {
          int err = 0;
          int len = sizeof err;
          // Writability alone does not prove success; SO_ERROR holds the connection attempt's
          // result, zero when it succeeded.
          open = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) ==
                     0 &&
                 err == 0;
        }
      }
    }
    ::closesocket(s);
  }
  ::FreeAddrInfoW(found);
  return open;
}

namespace {

SOCKET as_socket(SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}

int piece(std::size_t size) {
  // Winsock takes lengths as int, so a larger buffer is moved only in part and the caller must go
  // on from the count returned.
  return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

// Leaves `ip` and `port` untouched for a family other than IPv4 or IPv6.
bool numeric_address(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  } else {
    return false;
  }
  ip = text;
  return true;
}

}  // namespace

// Returns 1 when ready, 0 when the time runs out and -1 on failure; a negative `timeout_ms` waits
// without limit.
int wait_socket(SocketHandle socket, SocketReady what, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = as_socket(socket);
  p.events = what == SocketReady::to_read ? POLLRDNORM : POLLWRNORM;
  const int rc = ::WSAPoll(&p, 1, timeout_ms);
  if (rc == SOCKET_ERROR) return -1;
  // For reading, a hang-up still counts as ready, so that receive_some can fetch what is left and
  // then see the end.
  if (rc > 0 && what == SocketReady::to_write && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
    return -1;
  return rc;
}

long long receive_some(SocketHandle socket, char* data, std::size_t size) {
  const int n = ::recv(as_socket(socket), data, piece(size), 0);
  // Zero means the peer has finished sending, when `size` was not zero.
  return n == SOCKET_ERROR ? -1 : n;
}

long long send_some(SocketHandle socket, const char* data, std::size_t size, bool dont_wait) {
  // The mode stays on the socket after this call, so later receives and sends do not block either.
  if (dont_wait) {
    u_long non_blocking = 1;
    ::ioctlsocket(as_socket(socket), FIONBIO, &non_blocking);
  }
  const int n = ::send(as_socket(socket), data, piece(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void close_connection(SocketHandle socket) {
  ::shutdown(as_socket(socket), SD_BOTH);
  ::closesocket(as_socket(socket));
}

bool socket_peer_address(SocketHandle socket, std::string& ip, int& port) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  return ::getpeername(as_socket(socket), reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
         numeric_address(addr, ip, port);
}

bool socket_local_address(SocketHandle socket, std::string& ip, int& port) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  return ::getsockname(as_socket(socket), reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
         numeric_address(addr, ip, port);
}

void set_listen_queue(SocketHandle socket, int length) {
  ::listen(as_socket(socket), length);
}

}  // namespace vextrel
