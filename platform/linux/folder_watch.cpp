#include "vextrel_platform/folder_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace vextrel {

namespace {

constexpr std::uint32_t EVENTS = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO |
                                 IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF |
                                 IN_MOVE_SELF;
// Notices that the watch itself is gone or follows the folder elsewhere.
constexpr std::uint32_t WATCH_LOST = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
// Reads of the queue in one changed(), so that a file written without pause cannot keep it
// reading; what is left is read next time.
constexpr int MAX_READS = 64;

// File systems where changes made by other computers never reach inotify: network shares
// and FUSE mounts (sshfs, rclone, the 9P shares of virtual machines and WSL).
bool notices_incomplete(const std::string& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return false;
  switch (static_cast<std::uint32_t>(info.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x73757245:  // Coda
    case 0x564C:      // NCP
      return true;
    default:
      return false;
  }
}

}  // namespace

struct FolderWatch::Impl {
  int fd = -1;  // the inotify instance; one per watch, closed when the watch is lost

  bool armed() const { return fd >= 0; }

  void arm(const std::string& folder) {
    if (notices_incomplete(folder)) return;
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    if (::inotify_add_watch(fd, folder.c_str(), EVENTS | IN_ONLYDIR) < 0) disarm();
  }

  void disarm() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Reads what is waiting; true when there was anything. Drops the watch when its folder
  // went away or the queue cannot be read.
  bool drain() {
    alignas(inotify_event) char buffer[16 * 1024];
    bool any = false;
    for (int reads = 0; reads < MAX_READS; ++reads) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        disarm();
        return true;
      }
      any = true;  // any notice at all, IN_Q_OVERFLOW included
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & WATCH_LOST) {
          disarm();
          return true;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return any;
  }
};

FolderWatch::FolderWatch(std::string folder)
    : folder_(std::move(folder)), impl_(std::make_unique<Impl>()) {
  impl_->arm(folder_);
}

FolderWatch::~FolderWatch() {
  impl_->disarm();
}

bool FolderWatch::changed() {
  if (impl_->armed()) {
    const bool any = impl_->drain();
    if (impl_->armed()) return any;
  }
  impl_->arm(folder_);
  return true;
}

bool FolderWatch::active() const {
  return impl_->armed();
}

}  // namespace vextrel
