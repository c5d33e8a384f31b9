#include "vextrel_platform/durable_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>

#include "vextrel_platform/path_text.h"

namespace vextrel {
namespace {

std::system_error sys_error(int err, const std::string& what) {
  return std::system_error(err, std::generic_category(), what);
}

std::error_code errno_code(int err) {
  return std::error_code(err, std::generic_category());
}

// Writes all of `text`; gives 0 or the error number.
int write_all(int fd, std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    off += static_cast<size_t>(n);
  }
  return 0;
}

std::string parent_folder(const std::string& path) {
  std::string parent = path_utf8(utf8_path(path).parent_path());
  return parent.empty() ? "." : parent;
}

}  // namespace

DurableWriteError::DurableWriteError(Step step, std::string path, std::error_code code)
    : std::system_error(code, path), step_(step), path_(std::move(path)) {}

std::string read_whole_file(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. It has no effect on reads from a
  // regular file, the only kind read here.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw sys_error(errno, path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw sys_error(errno, path);
  if (!S_ISREG(st.st_mode)) throw sys_error(EINVAL, path + ": not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) throw sys_error(EFBIG, path);
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw sys_error(errno, path);
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (text.size() + static_cast<size_t>(n) > max_bytes) throw sys_error(EFBIG, path);
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

std::FILE* open_for_reading(const std::string& path, long long& size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw sys_error(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw sys_error(err, path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw sys_error(EINVAL, path);
  }
  std::FILE* file = ::fdopen(fd, "rb");
  if (!file) {
    const int err = errno;
    ::close(fd);
    throw sys_error(err, path);
  }
  size = static_cast<long long>(st.st_size);
  return file;
}

void write_file_durably(const std::string& path, std::string_view text,
                        const DurableWriteOptions& options) {
  using Step = DurableWriteError::Step;
  const std::string tmp = path + options.temp_suffix;
  mode_t mode = static_cast<mode_t>(options.new_mode & 07777);
  if (options.keep_mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        options.owner_only ? 0600 : 0644);
  if (fd < 0) throw DurableWriteError(Step::create, tmp, errno_code(errno));
  auto give_up = [&](Step step, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw DurableWriteError(step, tmp, errno_code(err));
  };
  if (int err = write_all(fd, text)) give_up(Step::write, err);
  if (mode != 0 && ::fchmod(fd, mode) != 0) give_up(Step::permissions, errno);
  if (::fsync(fd) != 0) give_up(Step::flush, errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw DurableWriteError(Step::write, tmp, errno_code(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw DurableWriteError(Step::replace, path, errno_code(err));
  }
  try {
    flush_path(parent_folder(path), true);
  } catch (const std::exception&) {
    // The rename itself has happened; only its flush to the disk is unsure.
  }
}

void flush_path(const std::string& path, bool folder) {
  const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) throw sys_error(errno, path);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  // Some file systems cannot flush a folder (EINVAL): its entries are as safe as they get.
  if (rc != 0 && !(folder && err == EINVAL)) throw sys_error(err, path);
}

std::error_code rename_no_replace(const std::string& from, const std::string& to) {
#ifdef __linux__
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno_code(errno);
#endif
  // A second name that only appears when it is free, then the first one goes.
  if (::link(from.c_str(), to.c_str()) != 0) return errno_code(errno);
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return errno_code(err);
  }
  return {};
}

std::error_code rename_replace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_code(errno);
  return {};
}

std::error_code remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errno_code(errno);
  return {};
}

std::error_code create_exclusive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno_code(errno);
  ::close(fd);
  return {};
}

HeldFile::~HeldFile() {
  close();
}

HeldFile::HeldFile(HeldFile&& other) noexcept : native_(other.native_) {
  other.native_ = -1;
}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    close();
    native_ = other.native_;
    other.native_ = -1;
  }
  return *this;
}

HeldFile HeldFile::open_existing(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) throw sys_error(errno, path);
  HeldFile file;
  file.native_ = fd;
  return file;
}

HeldFile HeldFile::create(const std::string& path, unsigned mode) {
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) throw sys_error(errno, path);
  HeldFile file;
  file.native_ = fd;
  return file;
}

HeldFile HeldFile::open_or_create(const std::string& path, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw sys_error(errno, path);
  HeldFile file;
  file.native_ = fd;
  return file;
}

int HeldFile::child_keep_fd() const {
  return static_cast<int>(native_);
}

bool HeldFile::is_open() const {
  return native_ >= 0;
}

bool HeldFile::is_regular() const {
  struct stat st {};
  return native_ >= 0 && ::fstat(static_cast<int>(native_), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

#ifdef F_OFD_SETLK
// Errors by which flock() says that this file system cannot lock files that way (NFS, some
// SMB and FUSE mounts), as opposed to a lock that another holder has.
bool flock_unsupported(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EINVAL ||
         err == EBADF;
}

// A write lock on the whole file that belongs to the open file, as flock()'s does: two
// descriptors opened apart exclude each other, also in one process, and the lock goes when the
// last descriptor of the open file closes. Gives 1 when taken, 0 when another holder has it,
// -1 with errno set on any other failure.
int lock_open_file(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 1;
    if (errno == EAGAIN || errno == EACCES) return 0;
    if (errno != EBADF || attempt > 0) return -1;
    // A write lock needs the file open for writing: the same file is opened again for reading
    // and writing through this descriptor (never by its name, which may lead elsewhere by now)
    // and takes the descriptor's place.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) return -1;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int rw = ::open(self.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (rw < 0) {
      errno = EBADF;
      return -1;
    }
    const int moved = ::dup3(rw, fd, O_CLOEXEC);
    const int err = errno;
    ::close(rw);
    if (moved < 0) {
      errno = err;
      return -1;
    }
  }
  return -1;
}
#endif

}  // namespace

bool HeldFile::try_lock() {
  const int fd = static_cast<int>(native_);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  const int err = errno;
  if (err == EWOULDBLOCK) return false;
#ifdef F_OFD_SETLK
  if (flock_unsupported(err)) {
    const int taken = lock_open_file(fd);
    if (taken >= 0) {
      static std::once_flag told;
      std::call_once(told, [] {
        std::fputs("Vextrel: this folder does not support flock; using record locks instead\n",
                   stderr);
      });
      return taken == 1;
    }
    throw sys_error(errno, "lock");
  }
#endif
  throw sys_error(err, "lock");
}

void HeldFile::write(std::string_view text) {
  if (int err = write_all(static_cast<int>(native_), text)) throw sys_error(err, "write");
}

void HeldFile::rewrite(std::string_view text) {
  const int fd = static_cast<int>(native_);
  if (::lseek(fd, 0, SEEK_SET) != 0) throw sys_error(errno, "write");
  if (int err = write_all(fd, text)) throw sys_error(err, "write");
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) throw sys_error(errno, "truncate");
}

std::string HeldFile::read_all(std::size_t max_bytes) const {
  std::string text;
  char buffer[8192];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(static_cast<int>(native_), buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw sys_error(errno, "read");
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    at += n;
    if (text.size() > max_bytes) return "";
  }
  return text;
}

void HeldFile::flush() {
  if (::fsync(static_cast<int>(native_)) != 0) throw sys_error(errno, "flush");
}

std::uint32_t HeldFile::link_count() const {
  struct stat st {};
  if (::fstat(static_cast<int>(native_), &st) != 0) throw sys_error(errno, "stat");
  return static_cast<std::uint32_t>(st.st_nlink);
}

bool HeldFile::is_named_by(const std::string& path) const {
  struct stat held {};
  struct stat now {};
  if (::fstat(static_cast<int>(native_), &held) != 0 || held.st_nlink == 0) return false;
  if (::lstat(path.c_str(), &now) != 0) return false;
  return now.st_ino == held.st_ino && now.st_dev == held.st_dev;
}

std::error_code HeldFile::replace_name_with(HeldFile& newer, const std::string& newer_path,
                                            const std::string& name) {
  // The new file takes the name while the old one is still open and locked, so that the name
  // is never without a holder.
  if (::rename(newer_path.c_str(), name.c_str()) != 0) return errno_code(errno);
  *this = std::move(newer);
  return {};
}

void HeldFile::close() noexcept {
  if (native_ >= 0) ::close(static_cast<int>(native_));
  native_ = -1;
}

}  // namespace vextrel
