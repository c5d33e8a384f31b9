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
  const INT wait_ms = static_cast<INT>(std::clamp<long long>(timeout.count(), 0, INT_MAX));
  for (ADDRINFOW* a = found; a && !open; a = a->ai_next) {
    SOCKET s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                            WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) continue;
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

}  // namespace vextrel
