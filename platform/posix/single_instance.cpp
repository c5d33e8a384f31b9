/*
 * Uses a bound loopback TCP port as a lock between processes: the system lets one socket bind it,
 * and closing that socket, or the process ending, frees it. Ownership moves with the object, and
 * -1 marks one that holds nothing.
 */
#include "vextrel_platform/single_instance.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace vextrel {

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // Releases the port already held before taking over the other's, or its descriptor would leak.
    if (socket_ >= 0) ::close(static_cast<int>(socket_));
    socket_ = std::exchange(other.socket_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (socket_ >= 0) ::close(static_cast<int>(socket_));
}

std::optional<InstanceLock> lock_instance(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Any bind failure gives nothing, not just a port in use.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return InstanceLock(fd);
}

}  // namespace vextrel
