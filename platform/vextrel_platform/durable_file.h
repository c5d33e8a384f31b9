// Files that survive a crash or a power loss: whole-file reads and writes, flushes, renames
// that never replace, and an open file that one process at a time can lock (the clip
// journal's entries). Paths are UTF-8 text.
//
// Errors are std::system_error in the generic category with POSIX error numbers on every
// system (ENOENT, EEXIST, EACCES, EBUSY, …), so callers can tell the cases apart the same way.
//   POSIX: open/fsync/flock/renameat2/link.
//   Windows: CreateFileW with FILE_SHARE_READ|WRITE|DELETE (a held file can still be renamed
//     or removed by name), FlushFileBuffers, LockFileEx, MoveFileExW, SetFileInformationByHandle.
//
// Everything here may be called from any thread; a HeldFile is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

namespace vextrel {

// Reads a small file whole. Only a regular file is read (a symbolic link to one counts); a
// FIFO, device or folder fails at once without waiting for a writer. Throws std::system_error:
// EFBIG when the file holds more than `max_bytes` (also when it grows past that while being
// read), EINVAL when it is not a regular file, the system's error when it cannot be opened or
// read.
std::string read_whole_file(const std::string& path, std::size_t max_bytes);

// Opens a regular file for reading as a C stream (binary) and sets `size` to its size, as
// measured on the opened file. The caller closes it with fclose. Throws std::system_error:
// EINVAL when it is not a regular file, the system's error when it cannot be opened.
std::FILE* open_for_reading(const std::string& path, long long& size);

struct DurableWriteOptions {
  // The temporary file is `path` + this, in the same folder; it never outlives a failed write.
  std::string temp_suffix = ".tmp";
  // POSIX: a new file is created 0600 (less the umask) instead of 0644 (less the umask).
  bool owner_only = false;
  // POSIX: when `path` exists, its permission bits are set on the new file.
  bool keep_mode = false;
  // POSIX: the permission bits of a new file exactly (the umask does not apply); 0 for none.
  unsigned new_mode = 0;
  // Windows has no permission bits here: a file takes its folder's access list, and the three
  // settings above change nothing.
};

// Which step of a durable write failed, and on which file.
class DurableWriteError : public std::system_error {
 public:
  enum class Step { create, write, permissions, flush, replace };
  DurableWriteError(Step step, std::string path, std::error_code code);
  Step step() const { return step_; }
  const std::string& path() const { return path_; }  // the temporary, or the target on replace

 private:
  Step step_;
  std::string path_;
};

// Writes `text` to a temporary file beside `path`, flushes it to the disk, moves it over
// `path` in one step and flushes the folder, so `path` is always the old file or the new one,
// whole. A temporary path that exists is replaced; one that is a folder or a symbolic link
// fails (create). Throws DurableWriteError; the temporary file is gone then. A failure of the
// folder's flush alone is not reported (the new file is in place by then).
void write_file_durably(const std::string& path, std::string_view text,
                        const DurableWriteOptions& options = {});

// Flushes a file's data, or a folder's entries, to the disk. Throws std::system_error.
// Windows flushes files only: a folder's entries are on the disk when the call that changed
// them returns (NTFS journals them, and renames here are made with MOVEFILE_WRITE_THROUGH), so
// `folder` only checks that the folder exists.
void flush_path(const std::string& path, bool folder = false);

// Moves `from` to `to` only when nothing is at `to`; the check and the move are one step.
// Gives ENOENT when `from` is gone, EEXIST when `to` exists, else the system's error.
// Linux: renameat2(RENAME_NOREPLACE); where the file system lacks it (and elsewhere on POSIX),
// link() then unlink(). Windows: MoveFileExW without MOVEFILE_REPLACE_EXISTING.
std::error_code rename_no_replace(const std::string& from, const std::string& to);

// Moves `from` over `to`, replacing a file there, in one step. A file at `to` that some
// HeldFile holds can be replaced. Gives the system's error.
//   POSIX: rename(); flush the folder to make it durable.
//   Windows: a rename with POSIX semantics (FileRenameInfoEx); where the system or the file
//     system lacks those, MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH),
//     which fails (EACCES) while any handle has the target open.
std::error_code rename_replace(const std::string& from, const std::string& to);

// Removes the file (not a folder) at `path`, also while a HeldFile holds it; the name goes at
// once. Gives ENOENT when nothing is there. Windows: with POSIX semantics
// (FileDispositionInfoEx); where those are lacking, the file is moved to
// "{path}.{process id}.{n}.removed" and removed there with DeleteFileW (it goes when its last
// handle closes; a crash between the two steps leaves it behind).
std::error_code remove_file(const std::string& path);

// Creates a new, empty file at `path`, failing with EEXIST when anything is there (a symbolic
// link too, even a dangling one). POSIX: mode 0644 less the umask.
std::error_code create_exclusive(const std::string& path);

// An open file that this process holds: it can be locked against every other holder, renamed
// and removed by name while it is held, and told apart from whatever its old name leads to
// now. Closing it (or the process dying, however it dies) drops the lock.
//   POSIX: an open descriptor with flock(); the lock belongs to the open file, not the name.
//     Where the file system cannot flock() (NFS, some SMB and FUSE mounts: ENOLCK, EOPNOTSUPP,
//     ENOSYS, EINVAL, EBADF), Linux takes an open-file-description write lock on the whole file
//     instead (F_OFD_SETLK), which likewise belongs to the open file, excludes every other
//     holder in this process and others, and goes when the process dies; a file opened for
//     reading only is opened again for writing through its descriptor (never by name) for it.
//     The first such fallback says so once on standard error. Every process on one file system
//     meets the same refusal, so they all lock the same way.
//   Windows: a handle opened with FILE_SHARE_READ|WRITE|DELETE; the lock is a LockFileEx
//     range far past the end of any file, so that other handles can still read the data.
class HeldFile {
 public:
  HeldFile() = default;
  ~HeldFile();
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Opens an existing file for reading. A symbolic link is not followed (ELOOP on POSIX,
  // EINVAL on Windows), a FIFO never waited for; a folder fails (EISDIR or EACCES) or opens
  // as one that is_regular() rejects. Throws std::system_error (ENOENT when nothing is there).
  static HeldFile open_existing(const std::string& path);

  // Creates (or empties) the file at `path` for reading and writing; on POSIX a new file gets
  // `mode` less the umask. Throws std::system_error.
  static HeldFile create(const std::string& path, unsigned mode = 0644);

  // Opens the file at `path` for reading and writing, creating it when nothing is there and
  // leaving what it holds alone: a lock file. A symbolic link is not followed (ELOOP on POSIX;
  // on Windows the link itself is opened and refused with EINVAL). On POSIX a new file gets
  // `mode` less the umask. Throws std::system_error.
  static HeldFile open_or_create(const std::string& path, unsigned mode = 0600);

  bool is_open() const;
  // True for a regular file.
  bool is_regular() const;

  // Takes the exclusive lock without waiting. False when another holder has it (in this
  // process or another); throws std::system_error on any other failure (also when neither
  // kind of lock works on the file's file system).
  bool try_lock();

  // Writes all of `text` at the current position. Throws std::system_error.
  void write(std::string_view text);
  // Writes `text` from the file's start and cuts the file after it; the position is then at
  // its end. Text no longer than the
  // file goes into room the file already has: no more of the disk is asked for, so a full
  // disk cannot make it fail. Throws std::system_error.
  void rewrite(std::string_view text);
  // The whole file from its start; "" when it holds more than `max_bytes`. Throws
  // std::system_error.
  std::string read_all(std::size_t max_bytes) const;
  // Flushes the file's data to the disk. Throws std::system_error.
  void flush();

  // How many names the file has; 0 once every name has been removed. Throws std::system_error.
  std::uint32_t link_count() const;
  // True when `path` (not followed when it is a symbolic link) names this very file and the
  // file still has a name, false otherwise (also when nothing is at `path`). Windows: the
  // file's index and its volume's serial number (Wine gives a file renamed while open a serial
  // of 0, which counts as unknown: the indexes decide).
  bool is_named_by(const std::string& path) const;

  // Moves `newer` (a file this process holds and has locked, at `newer_path`) over `name`,
  // the name this held file carries, so that `name` gives the new content in one step. On
  // success this object holds the new file, lock and all, `newer` is left closed and the old
  // file is closed. Gives the system's error; `newer` then still holds `newer_path`, and this
  // object still holds the old file at `name` when is_open() is true.
  //   POSIX: rename(), then the old file closes: the name is locked throughout.
  //   Windows: a rename with POSIX semantics (FileRenameInfoEx) keeps both files open and
  //     locked throughout. Where the system or the file system lacks those (Windows before 10
  //     1709, FAT, some shares, Wine), a file that is open cannot be replaced, so the old one
  //     closes first and MoveFileExW(MOVEFILE_REPLACE_EXISTING) follows: for that moment
  //     `name` is unlocked. Another process that locks it then holds it open, the move fails,
  //     and the old file cannot be locked again: this object is left closed (is_open() false)
  //     and the error is EBUSY: the other process has taken the entry over, with the old
  //     content. A move that fails only because some other handle had `name` open for a
  //     moment is tried again (three times in all) after the old file is locked again.
  std::error_code replace_name_with(HeldFile& newer, const std::string& newer_path,
                                    const std::string& name);

  // What to give ProcessOptions::keep_fd so that a child program holds this file's lock for
  // as long as it runs, even past this program's end.
  //   POSIX: the descriptor; the flock (or open-file) lock belongs to the open file, which the
  //     child then shares.
  //   Windows: -1. A LockFileEx range belongs to the handle and the process that took it, and
  //     the system drops it when that process ends, whatever handles its children inherited;
  //     no lock can be handed on. run_process's children live in a job object that is killed
  //     when this program ends, however it ends, so none outlives the lock there either.
  // -1 when closed.
  int child_keep_fd() const;

  // Closes the file, dropping the lock. Closing a closed one does nothing.
  void close() noexcept;

 private:
  // The descriptor (POSIX) or HANDLE (Windows); -1 when closed.
  std::intptr_t native_ = -1;
};

}  // namespace vextrel
