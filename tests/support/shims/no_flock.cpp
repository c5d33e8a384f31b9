// Loaded with LD_PRELOAD in front of a program under test: flock() fails as it does on file
// systems that cannot lock files that way (NFS without its lock daemon, some SMB and FUSE
// mounts).
#include <cerrno>

// Declared here without the system header, whose declaration this replaces.
extern "C" int flock(int, int) {
  errno = ENOLCK;
  return -1;
}
