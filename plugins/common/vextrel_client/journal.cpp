#include "vextrel_client/journal.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <regex>
#include <system_error>

#include "vextrel_client/paths.h"

namespace fs = std::filesystem;

namespace vextrel {
namespace {

constexpr const char* RUN_SUFFIX = ".run";

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string temp_name(const std::string& path) {
  return path + "." + std::to_string(::getpid()) + ".tmp";
}

std::system_error sys_error(int err, const std::string& what) {
  return std::system_error(err, std::generic_category(), what);
}

void write_all(int fd, const std::string& text, const std::string& what) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw sys_error(errno, what);
    off += static_cast<size_t>(n);
  }
}

// Writes `text` to a new file at `tmp`, flushed to the disk. When `lock` is
// set, the file is locked before anything is written and its descriptor is
// returned open; otherwise it is closed and -1 returned. On failure nothing
// stays at `tmp`.
int write_temp(const std::string& tmp, const std::string& text, bool lock) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw sys_error(errno, tmp);
  try {
    if (lock && ::flock(fd, LOCK_EX) != 0) throw sys_error(errno, tmp);
    write_all(fd, text, tmp);
    if (::fsync(fd) != 0) throw sys_error(errno, tmp);
    if (!lock) {
      int rc = ::close(fd);
      fd = -1;
      if (rc != 0) throw sys_error(errno, tmp);
    }
    return fd;
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
}

void sync_folder_quietly(const std::string& folder) {
  try {
    sync_path(folder, true);
  } catch (const std::exception&) {
    // The rename itself has happened; only its flush to the disk is unsure.
  }
}

// The whole record, or "" (unreadable as a record) when it is larger than any
// record of ours can be.
std::string read_all(int fd) {
  std::string text;
  char buf[8192];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw sys_error(errno, "read");
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
    if (text.size() > MAX_STATE_FILE_BYTES) return "";
  }
  return text;
}

// A rename that fails with EEXIST instead of replacing its target.
int rename_no_replace(const std::string& from, const std::string& to) {
#ifdef __linux__
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#else
  // Elsewhere the in-flight name of a parked record is free by construction:
  // a job has one entry, parked or in flight.
  return ::rename(from.c_str(), to.c_str());
#endif
}

// Creating a new entry picks a name and publishes it in two steps; threads of
// this process take turns so that their temporary names never meet.
std::mutex& creation_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void sync_path(const std::string& path, bool folder) {
  int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) throw sys_error(errno, path);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && !(folder && err == EINVAL)) throw sys_error(err, path);
}

void write_durably(const std::string& path, const std::string& text) {
  const std::string tmp = temp_name(path);
  write_temp(tmp, text, false);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw fs::filesystem_error("cannot write", path, std::error_code(err, std::generic_category()));
  }
  sync_folder_quietly(fs::path(path).parent_path().string());
}

bool process_alive(long pid) {
  if (pid <= 0) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

void remove_stale_temporaries(const std::string& folder) {
  static const std::regex tmp(R"(.+\.json\.([0-9]{1,9})\.tmp)");
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, tmp)) continue;
    const long pid = std::stol(m[1].str());
    if (pid == ::getpid() || process_alive(pid)) continue;
    std::error_code ignore;
    fs::remove(it->path(), ignore);
  }
}

JournalEntry::JournalEntry(std::string pending, std::string raw_name, int fd)
    : pending_(std::move(pending)), raw_name_(std::move(raw_name)), fd_(fd) {}

JournalEntry::~JournalEntry() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> JournalEntry::raw_name_of(const std::string& entry_name) {
  std::string name = entry_name;
  if (ends_with(name, std::string(".json") + RUN_SUFFIX))
    name.resize(name.size() - std::string(RUN_SUFFIX).size());
  if (!ends_with(name, ".json") || name.size() == 5) return std::nullopt;
  return name.substr(0, name.size() - 5);
}

std::unique_ptr<JournalEntry> JournalEntry::create(const std::string& pending,
                                                   const std::string& raw_name,
                                                   const Json& record) {
  std::lock_guard lock(creation_mutex());
  const std::string parked = (fs::path(pending) / (raw_name + ".json")).string();
  const std::string run = parked + RUN_SUFFIX;
  std::error_code ec;
  if (fs::symlink_status(parked, ec).type() != fs::file_type::not_found) return nullptr;
  const std::string tmp = temp_name(parked);
  int fd = write_temp(tmp, dump_line(record), true);
  // link() publishes the entry only when the name is free: of two processes
  // that chose the same raw name, one gets it.
  if (::link(tmp.c_str(), run.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    ::close(fd);
    if (err == EEXIST) return nullptr;
    throw sys_error(err, run);
  }
  ::unlink(tmp.c_str());
  sync_folder_quietly(pending);
  std::unique_ptr<JournalEntry> entry(new JournalEntry(pending, raw_name, fd));
  entry->path_ = run;
  return entry;
}

JournalEntry::Claim JournalEntry::claim(const std::string& path,
                                        std::unique_ptr<JournalEntry>& entry) {
  entry.reset();
  const fs::path p(path);
  auto raw_name = raw_name_of(p.filename().string());
  if (!raw_name) return Claim::not_a_file;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? Claim::gone : Claim::not_a_file;
  struct FdGuard {
    int& fd;
    ~FdGuard() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};
  struct stat held {};
  if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) return Claim::not_a_file;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return errno == EWOULDBLOCK ? Claim::busy : Claim::not_a_file;
  // The lock counts only if the name still leads to the file that was locked:
  // an owner that finished, parked or rewrote the entry has moved on from it.
  struct stat now {};
  if (::fstat(fd, &held) != 0 || held.st_nlink == 0) return Claim::gone;
  if (::lstat(path.c_str(), &now) != 0 || now.st_ino != held.st_ino || now.st_dev != held.st_dev)
    return Claim::gone;

  const std::string pending = p.parent_path().string();
  std::string run = path;
  if (!ends_with(path, RUN_SUFFIX)) {
    run = path + RUN_SUFFIX;
    if (rename_no_replace(path, run) != 0) {
      if (errno == ENOENT) return Claim::gone;
      if (errno == EEXIST) return Claim::busy;
      return Claim::not_a_file;
    }
    sync_folder_quietly(pending);
  }
  std::string text = read_all(fd);
  entry.reset(new JournalEntry(pending, *raw_name, fd));
  fd = -1;
  entry->path_ = run;
  entry->text_ = std::move(text);
  return Claim::taken;
}

void JournalEntry::update(const Json& record) {
  const std::string tmp = temp_name((fs::path(pending_) / (raw_name_ + ".json")).string());
  int fd = write_temp(tmp, dump_line(record), true);
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    ::close(fd);
    throw sys_error(err, path_);
  }
  ::close(fd_);
  fd_ = fd;
  sync_folder_quietly(pending_);
}

std::string JournalEntry::park(const Json& record) {
  try {
    update(record);
  } catch (const std::exception&) {
    // The last record written stays: the job keeps its clip id if it had one.
  }
  const std::string parked = (fs::path(pending_) / (raw_name_ + ".json")).string();
  std::error_code ec;
  fs::rename(path_, parked, ec);
  if (ec) throw fs::filesystem_error("cannot write the pending record", parked, ec);
  sync_folder_quietly(pending_);
  ::close(fd_);
  fd_ = -1;
  path_ = parked;
  return parked;
}

void JournalEntry::end() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  sync_folder_quietly(pending_);
  ::close(fd_);
  fd_ = -1;
}

std::string JournalEntry::set_aside() {
  const std::string aside = unique((fs::path(pending_) / (raw_name_ + ".json.bad")).string());
  std::error_code ec;
  fs::rename(path_, aside, ec);
  if (ec) throw fs::filesystem_error("cannot set the pending record aside", path_, ec);
  ::close(fd_);
  fd_ = -1;
  return aside;
}

}  // namespace vextrel
