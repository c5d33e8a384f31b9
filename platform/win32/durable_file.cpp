#include "vextrel_platform/durable_file.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "vextrel_platform/utf16_win32.h"
#include "vextrel_platform/path_text.h"

namespace vextrel {
namespace {

using utf16::widen;

// The POSIX error number closest to a Win32 error, so that callers test one set of codes.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_NOT_SUPPORTED:
      return ENOTSUP;
    default:
      return EIO;
  }
}

std::error_code last_error() {
  return std::error_code(errno_of(::GetLastError()), std::generic_category());
}

std::system_error sys_error(std::error_code code, const std::string& what) {
  return std::system_error(code, what);
}

std::system_error sys_error(int err, const std::string& what) {
  return std::system_error(err, std::generic_category(), what);
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE as_handle(std::intptr_t native) {
  return reinterpret_cast<HANDLE>(native);
}

// Writes all of `text`; gives the error, if any.
std::error_code write_all(HANDLE handle, std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - off, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, text.data() + off, chunk, &written, nullptr)) return last_error();
    if (written == 0) return std::error_code(EIO, std::generic_category());
    off += written;
  }
  return {};
}

// The lock is one byte far past the end of any file: LockFileEx ranges keep other handles
// from reading and writing the bytes they cover, and the data must stay readable.
constexpr DWORD LOCK_OFFSET_HIGH = 0x40000000;

// Whether two handles' information is of one file: its index on the volume and the volume's
// serial number. Wine gives a file that was renamed while open a serial number of 0 on its
// open handles; a 0 counts as unknown, and the indexes decide.
bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  const bool volume_known = a.dwVolumeSerialNumber != 0 && b.dwVolumeSerialNumber != 0;
  return (!volume_known || a.dwVolumeSerialNumber == b.dwVolumeSerialNumber) &&
         a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

DurableWriteError::DurableWriteError(Step step, std::string path, std::error_code code)
    : std::system_error(code, path), step_(step), path_(std::move(path)) {}

std::string read_whole_file(const std::string& path, std::size_t max_bytes) {
  HANDLE handle = ::CreateFileW(widen(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw sys_error(last_error(), path);
  struct Closer {
    HANDLE handle;
    ~Closer() { ::CloseHandle(handle); }
  } closer{handle};
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    throw sys_error(EINVAL, path + ": not a regular file");
  const unsigned long long size =
      (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes) throw sys_error(EFBIG, path);
  std::string text;
  char buffer[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(handle, buffer, sizeof buffer, &n, nullptr)) throw sys_error(last_error(), path);
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (text.size() + n > max_bytes) throw sys_error(EFBIG, path);
    text.append(buffer, n);
  }
  return text;
}

std::FILE* open_for_reading(const std::string& path, long long& size) {
  std::FILE* file = ::_wfopen(widen(path).c_str(), L"rb");
  if (!file) {
    // A folder opens as nothing: tell it apart from a missing file.
    const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      throw sys_error(EINVAL, path);
    throw sys_error(errno ? errno : EIO, path);
  }
  struct _stat64 st {};
  if (::_fstat64(::_fileno(file), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
    std::fclose(file);
    throw sys_error(EINVAL, path);
  }
  size = static_cast<long long>(st.st_size);
  return file;
}

void write_file_durably(const std::string& path, std::string_view text,
                        const DurableWriteOptions& options) {
  using Step = DurableWriteError::Step;
  const std::string tmp = path + options.temp_suffix;
  const std::wstring wide_tmp = widen(tmp);
  const DWORD attributes = ::GetFileAttributesW(wide_tmp.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    throw DurableWriteError(Step::create, tmp,
                            std::error_code(attributes & FILE_ATTRIBUTE_DIRECTORY ? EISDIR : ELOOP,
                                            std::generic_category()));
  HANDLE handle = ::CreateFileW(wide_tmp.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw DurableWriteError(Step::create, tmp, last_error());
  auto give_up = [&](Step step, std::error_code code) {
    ::CloseHandle(handle);
    ::DeleteFileW(wide_tmp.c_str());
    throw DurableWriteError(step, tmp, code);
  };
  if (std::error_code code = write_all(handle, text)) give_up(Step::write, code);
  if (!::FlushFileBuffers(handle)) give_up(Step::flush, last_error());
  if (!::CloseHandle(handle)) {
    const std::error_code code = last_error();
    ::DeleteFileW(wide_tmp.c_str());
    throw DurableWriteError(Step::write, tmp, code);
  }
  if (std::error_code code = rename_replace(tmp, path)) {
    ::DeleteFileW(wide_tmp.c_str());
    throw DurableWriteError(Step::replace, path, code);
  }
}

void flush_path(const std::string& path, bool folder) {
  const std::wstring wide = widen(path);
  if (folder) {
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) throw sys_error(last_error(), path);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) throw sys_error(ENOTDIR, path);
    return;
  }
  // FlushFileBuffers needs a handle that may write.
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw sys_error(last_error(), path);
  const BOOL ok = ::FlushFileBuffers(handle);
  const std::error_code code = ok ? std::error_code() : last_error();
  ::CloseHandle(handle);
  if (!ok) throw sys_error(code, path);
}

std::error_code rename_no_replace(const std::string& from, const std::string& to) {
  if (::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  return last_error();
}

namespace {

// The information classes of Windows 10 1607 on, which the headers show only for a newer
// _WIN32_WINNT than this program asks for (it runs on older systems, through the fallbacks).
constexpr auto RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);       // FileRenameInfoEx
constexpr auto DISPOSITION_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);  // …DispositionInfoEx

// Whether a failure of the POSIX-semantics call means the system or file system lacks it
// (Windows before 10 1709, FAT, some network shares), so the classic call is tried.
bool unsupported(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// Opens `path` itself (not a link's target) for renaming or removing.
HANDLE open_for_delete(const std::wstring& path) {
  return ::CreateFileW(path.c_str(), DELETE, SHARE_ALL, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Renames the file open as `handle` (with DELETE access) to `to`, replacing a file there even
// while that one is open, with POSIX semantics. Gives ERROR_SUCCESS or the error.
DWORD rename_posix(HANDLE handle, const std::wstring& to) {
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::copy(to.begin(), to.end(), info->FileName);
  if (::SetFileInformationByHandle(handle, RENAME_INFO_EX, info, static_cast<DWORD>(buffer.size())))
    return ERROR_SUCCESS;
  return ::GetLastError();
}

}  // namespace

std::error_code rename_replace(const std::string& from, const std::string& to) {
  const std::wstring wide_from = widen(from), wide_to = widen(to);
  // With POSIX semantics a file that is open, held by a HeldFile, can be replaced; the classic
  // rename refuses one that any handle has open.
  HANDLE handle = open_for_delete(wide_from);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  const DWORD error = rename_posix(handle, wide_to);
  ::CloseHandle(handle);
  if (error == ERROR_SUCCESS) return {};
  if (!unsupported(error)) return std::error_code(errno_of(error), std::generic_category());
  if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return {};
  return last_error();
}

std::error_code remove_file(const std::string& path) {
  const std::wstring wide = widen(path);
  // With POSIX semantics the name goes at once even while a HeldFile has the file open; the
  // classic removal leaves it, unusable, until the last handle closes.
  HANDLE handle = open_for_delete(wide);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  BY_HANDLE_FILE_INFORMATION about{};
  if (::GetFileInformationByHandle(handle, &about) &&
      (about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(handle);
    return std::error_code(EISDIR, std::generic_category());
  }
  FILE_DISPOSITION_INFO_EX info{};
  info.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
  const BOOL ok = ::SetFileInformationByHandle(handle, DISPOSITION_INFO_EX, &info, sizeof info);
  const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
  ::CloseHandle(handle);
  if (ok) return {};
  if (!unsupported(error)) return std::error_code(errno_of(error), std::generic_category());
  // The classic removal leaves the name until the last handle closes (and under Wine the file
  // can still be opened, and locked, by it): the file moves to a name of its own first, so that
  // `path` is free at once, and is removed there.
  static std::atomic<unsigned> removals{0};
  const std::wstring away = widen(path + "." + std::to_string(::GetCurrentProcessId()) + "." +
                                  std::to_string(++removals) + ".removed");
  if (::MoveFileExW(wide.c_str(), away.c_str(), MOVEFILE_WRITE_THROUGH)) {
    if (::DeleteFileW(away.c_str())) return {};
    const std::error_code code = last_error();
    ::MoveFileExW(away.c_str(), wide.c_str(), MOVEFILE_WRITE_THROUGH);
    return code;
  }
  if (::DeleteFileW(wide.c_str())) return {};
  return last_error();
}

std::error_code create_exclusive(const std::string& path) {
  // CREATE_NEW fails on any name that exists, a dangling symbolic link included.
  HANDLE handle = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  ::CloseHandle(handle);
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

// A file opened with FILE_FLAG_OPEN_REPARSE_POINT is the link itself when the path names one:
// refused, so that no file is reached through a link.
namespace {
void refuse_link(HANDLE handle, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    throw sys_error(EINVAL, path + ": a symbolic link");
}
}  // namespace

HeldFile HeldFile::open_existing(const std::string& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link itself, which is_regular() and the
  // check below refuse; FILE_FLAG_BACKUP_SEMANTICS lets a folder open so that it is refused
  // the same way rather than with a bare "access denied".
  HANDLE handle = ::CreateFileW(widen(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr,
                                OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw sys_error(last_error(), path);
  HeldFile file;
  file.native_ = reinterpret_cast<std::intptr_t>(handle);
  refuse_link(handle, path);
  return file;
}

HeldFile HeldFile::create(const std::string& path, unsigned) {
  HANDLE handle = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL,
                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw sys_error(last_error(), path);
  HeldFile file;
  file.native_ = reinterpret_cast<std::intptr_t>(handle);
  return file;
}

HeldFile HeldFile::open_or_create(const std::string& path, unsigned) {
  HANDLE handle = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL,
                                nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw sys_error(last_error(), path);
  HeldFile file;
  file.native_ = reinterpret_cast<std::intptr_t>(handle);
  refuse_link(handle, path);
  return file;
}

int HeldFile::child_keep_fd() const {
  // Windows file locks cannot be handed to a child; see the header.
  return -1;
}

bool HeldFile::is_open() const {
  return native_ != -1;
}

bool HeldFile::is_regular() const {
  if (native_ == -1) return false;
  HANDLE handle = as_handle(native_);
  if (::GetFileType(handle) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return false;
  return !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

bool HeldFile::try_lock() {
  OVERLAPPED at{};
  at.Offset = 0;
  at.OffsetHigh = LOCK_OFFSET_HIGH;
  if (::LockFileEx(as_handle(native_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                   0, &at))
    return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
  throw sys_error(std::error_code(errno_of(error), std::generic_category()), "lock");
}

void HeldFile::write(std::string_view text) {
  if (std::error_code code = write_all(as_handle(native_), text)) throw sys_error(code, "write");
}

void HeldFile::rewrite(std::string_view text) {
  const HANDLE handle = as_handle(native_);
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(handle, start, nullptr, FILE_BEGIN)) throw sys_error(last_error(), "write");
  if (std::error_code code = write_all(handle, text)) throw sys_error(code, "write");
  if (!::SetEndOfFile(handle)) throw sys_error(last_error(), "truncate");
}

std::string HeldFile::read_all(std::size_t max_bytes) const {
  std::string text;
  char buffer[8192];
  unsigned long long at = 0;
  for (;;) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    if (!::ReadFile(as_handle(native_), buffer, sizeof buffer, &n, &where)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      throw sys_error(last_error(), "read");
    }
    if (n == 0) break;
    text.append(buffer, n);
    at += n;
    if (text.size() > max_bytes) return "";
  }
  return text;
}

void HeldFile::flush() {
  if (!::FlushFileBuffers(as_handle(native_))) throw sys_error(last_error(), "flush");
}

std::uint32_t HeldFile::link_count() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(as_handle(native_), &info)) throw sys_error(last_error(), "stat");
  return info.nNumberOfLinks;
}

bool HeldFile::is_named_by(const std::string& path) const {
  BY_HANDLE_FILE_INFORMATION held{};
  if (!::GetFileInformationByHandle(as_handle(native_), &held) || held.nNumberOfLinks == 0)
    return false;
  // Only the file's identity is read: no access is asked for, so nothing is in anyone's way.
  HANDLE other =
      ::CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION now{};
  const bool ok = ::GetFileInformationByHandle(other, &now);
  ::CloseHandle(other);
  return ok && same_file(held, now);
}

std::error_code HeldFile::replace_name_with(HeldFile& newer, const std::string& newer_path,
                                            const std::string& name) {
  const std::wstring wide_from = widen(newer_path), wide_to = widen(name);
  // The rename goes through a second handle that may rename; it must be `newer` itself that
  // moves, whatever happened to its name.
  HANDLE handle = open_for_delete(wide_from);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  BY_HANDLE_FILE_INFORMATION moving{}, held{};
  if (!::GetFileInformationByHandle(handle, &moving) ||
      !::GetFileInformationByHandle(as_handle(newer.native_), &held) || !same_file(moving, held)) {
    ::CloseHandle(handle);
    return std::error_code(ENOENT, std::generic_category());
  }
  // With POSIX semantics both files stay open and locked throughout.
  const DWORD error = rename_posix(handle, wide_to);
  ::CloseHandle(handle);
  if (error == ERROR_SUCCESS) {
    *this = std::move(newer);
    return {};
  }
  if (!unsupported(error)) return std::error_code(errno_of(error), std::generic_category());

  // The classic rename refuses to replace a file that any handle has open, ours included: the
  // old file closes, and for the moment until the new one has the name nobody holds it.
  for (int attempt = 1;; ++attempt) {
    close();
    if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      *this = std::move(newer);
      return {};
    }
    const DWORD move_error = ::GetLastError();
    // The old file is locked again, unless another process locked it in that moment: that one
    // has it open, which is why the move failed, and holds the entry now.
    try {
      HeldFile old = open_existing(name);
      if (old.is_regular() && old.try_lock() && old.is_named_by(name)) *this = std::move(old);
    } catch (const std::system_error&) {
    }
    if (!is_open()) return std::error_code(EBUSY, std::generic_category());
    // Some other handle had the name open for a moment (a claim that found the lock taken).
    const bool in_the_way =
        move_error == ERROR_ACCESS_DENIED || move_error == ERROR_SHARING_VIOLATION;
    if (!in_the_way || attempt == 3)
      return std::error_code(errno_of(move_error), std::generic_category());
    ::Sleep(static_cast<DWORD>(attempt));
  }
}

void HeldFile::close() noexcept {
  if (native_ != -1) ::CloseHandle(as_handle(native_));
  native_ = -1;
}

}  // namespace vextrel
