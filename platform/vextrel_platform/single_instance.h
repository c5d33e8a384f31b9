// One running copy per user session: a lock that is a TCP socket bound to a loopback port.
// The socket never listens and takes no connections; holding the bound port is the lock, and
// the system frees it when the process ends in any way, so a crashed copy never leaves a
// stale lock behind.
#pragma once

#include <cstdint>
#include <optional>

namespace vextrel {

// A held lock; released when destroyed. Move-only.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  friend std::optional<InstanceLock> lock_instance(int port);
  explicit InstanceLock(std::intptr_t socket) : socket_(socket) {}
  std::intptr_t socket_;  // the system's socket handle; -1 once moved from
};

// Binds a TCP socket to 127.0.0.1:`port`. Nothing when the port is taken, by another copy of
// the program or by anything else, or when no socket can be made; never throws. The socket is
// not inherited by child programs. On Windows it is bound with SO_EXCLUSIVEADDRUSE, so that no
// other socket can share the port however it is set up. Any thread.
std::optional<InstanceLock> lock_instance(int port);

}  // namespace vextrel
