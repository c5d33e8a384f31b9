/*
 * Tests a TCP port by connecting without blocking to each resolved address in turn until one
 * accepts, then closes the connection without sending anything.
 */
#include "vextrel_platform/net.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace vextrel {

// The timeout holds for each address, not for the whole call: two silent addresses at 500 ms take
// about a second, besides the name lookup.
bool tcp_port_open(const std::string& host, int port, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool open = false;
  // poll would wait forever on a negative time, so such a timeout becomes 0.
  const int wait_ms = static_cast<int>(std::clamp<long long>(timeout.count(), 0, INT_MAX));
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
        // A refused connection also wakes poll; only SO_ERROR being 0 means connected.
        open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return open;
}

}  // namespace vextrel
