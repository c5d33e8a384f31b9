/*
 * Probes whether a TCP port accepts connections, and wraps polling, transfer and address queries
 * for sockets the caller already has. The probe opens and closes sockets of its own; the other
 * functions work on the caller's handle, which close_connection ends. Polls, receives and sends
 * interrupted by a signal are started again, so callers do not see EINTR from them.
 */
#include "vextrel_platform/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace vextrel {

bool tcp_port_open(const std::string& host, int port, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool open = false;
  // poll takes an int and reads a negative timeout as no limit, so -5 ms becomes 0, an immediate
  // look.
  const int wait_ms = static_cast<int>(std::clamp<long long>(timeout.count(), 0, INT_MAX));
  // The wait applies to each address anew: two silent addresses at 500 ms take about a second,
  // plus the name lookup.
  for (addrinfo* a = found; a && !open; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc == 0) {
      open = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      do {
        n = ::poll(&p, 1, wait_ms);
      } while (n < 0 && errno == EINTR);
      if (n == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded (0)
        // or, say, was refused.
        open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return open;
}

namespace {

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
    // Other families, such as Unix sockets, have no port; ip and port stay untouched.
    return false;
  }
  ip = text;
  return true;
}

}  // namespace

int wait_socket(SocketHandle socket, SocketReady what, int timeout_ms) {
  for (;;) {
    const short events = what == SocketReady::to_read ? POLLIN : POLLOUT;
    pollfd p{static_cast<int>(socket), events, 0};
    const int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    // poll reports these two unasked. A writer gets them as failure; a reader gets "ready" and
    // learns the rest from recv.
    if (rc > 0 && what == SocketReady::to_write && (p.revents & (POLLERR | POLLHUP))) return -1;
    return rc;
  }
}

long long receive_some(SocketHandle socket, char* data, std::size_t size) {
  ssize_t n;
  do {
    n = ::recv(static_cast<int>(socket), data, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

long long send_some(SocketHandle socket, const char* data, std::size_t size, bool dont_wait) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE, which by default ends
    // the program. Fewer bytes than `size` may be taken, so the caller must look at the count.
    n = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL | (dont_wait ? MSG_DONTWAIT : 0));
  } while (n < 0 && errno == EINTR);
  return n;
}

// shutdown ends the connection itself, also for duplicates of the descriptor; close alone would
// drop just this one.
void close_connection(SocketHandle socket) {
  ::shutdown(static_cast<int>(socket), SHUT_RDWR);
  ::close(static_cast<int>(socket));
}

bool socket_peer_address(SocketHandle socket, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  return ::getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
         numeric_address(addr, ip, port);
}

bool socket_local_address(SocketHandle socket, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  return ::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
         numeric_address(addr, ip, port);
}

void set_listen_queue(SocketHandle socket, int length) {
  ::listen(static_cast<int>(socket), length);
}

}  // namespace vextrel
