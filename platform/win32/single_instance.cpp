/*
 * Uses a TCP port bound on the loopback address as a lock between processes: while one socket
 * holds the port, lock_instance returns nothing for anyone else. The socket never listens.
 * InstanceLock owns it, a move leaves NO_SOCKET behind so that it is closed once, and destruction
 * frees the port.
 */
#include "vextrel_platform/single_instance.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <utility>

namespace vextrel {
namespace {

constexpr std::intptr_t NO_SOCKET = -1;

bool winsock_ready() {
  static std::once_flag once;
  static bool ready = false;
  // A failed start is remembered as well; later calls return false without trying again.
  std::call_once(once, [] {
    WSADATA data;
    ready = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;  // kept for the process's lifetime
  });
  return ready;
}

void close_socket(std::intptr_t s) {
  if (s != NO_SOCKET) ::closesocket(static_cast<SOCKET>(s));
}

}  // namespace

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : socket_(std::exchange(other.socket_, NO_SOCKET)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    close_socket(socket_);
    socket_ = std::exchange(other.socket_, NO_SOCKET);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  close_socket(socket_);
}

std::optional<InstanceLock> lock_instance(int port) {
  if (!winsock_ready()) return std::nullopt;
  // The handle is not inheritable, since a child process holding it would keep the port bound
  // after this process ends.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::nullopt;
  // Without it a second socket with SO_REUSEADDR could bind the same port.
  BOOL exclusive = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) != 0) {
    ::closesocket(s);
    return std::nullopt;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Expects 1 to 65535: port 0 would bind any free port and so exclude nobody.
  addr.sin_port = ::htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return std::nullopt;
  }
  return InstanceLock(static_cast<std::intptr_t>(s));
}

}  // namespace vextrel
