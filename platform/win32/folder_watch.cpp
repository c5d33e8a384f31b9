#include "vextrel_platform/folder_watch.h"

#include <utility>

#include "vextrel_platform/utf16_win32.h"

namespace vextrel {

namespace {

constexpr DWORD NOTICES =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
// Completed reads taken in one changed(), so that a file written without pause cannot keep it
// reading; what is left is taken next time.
constexpr int MAX_READS = 64;

// A folder on a network drive or share: notices for changes made by other computers depend
// on the server, so such a folder is not watched.
bool on_network(const std::wstring& folder) {
  wchar_t root[MAX_PATH + 1] = {};
  if (!::GetVolumePathNameW(folder.c_str(), root, MAX_PATH)) return false;
  return ::GetDriveTypeW(root) == DRIVE_REMOTE;
}

// Which folder a handle is open on: its volume and file index.
struct Identity {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const Identity&) const = default;
};

bool identity_of(HANDLE handle, Identity& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return false;
  out = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

}  // namespace

struct FolderWatch::Impl {
  std::wstring folder;
  HANDLE dir = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;  // manual-reset, signalled when a read completes
  OVERLAPPED overlapped{};
  bool reading = false;  // a read is outstanding on `dir`
  Identity watched;      // the folder `dir` is open on
  // The notices themselves are never looked at: any of them means "changed".
  alignas(DWORD) BYTE buffer[16 * 1024];

  bool armed() const { return dir != INVALID_HANDLE_VALUE; }

  void arm() {
    if (on_network(folder)) return;
    if (!event) event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) return;
    // Sharing delete too, so that the watch never stops anyone from deleting or renaming
    // the folder's files or the folder itself.
    dir = ::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (dir == INVALID_HANDLE_VALUE) return;
    if (!identity_of(dir, watched) || !read()) disarm();
  }

  // Whether the folder's path still leads to the folder being watched. The handle follows
  // the folder when it is moved, and a deleted folder may live on while it is held open,
  // without a notice in either case.
  bool still_there() const {
    HANDLE now = ::CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (now == INVALID_HANDLE_VALUE) return false;
    Identity found;
    const bool same = identity_of(now, found) && found == watched;
    ::CloseHandle(now);
    return same;
  }

  bool read() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    reading = ::ReadDirectoryChangesW(dir, buffer, sizeof buffer, FALSE, NOTICES, nullptr,
                                      &overlapped, nullptr) != FALSE;
    return reading;
  }

  void disarm() {
    if (!armed()) return;
    if (reading) {
      ::CancelIoEx(dir, &overlapped);
      DWORD bytes = 0;
      ::GetOverlappedResult(dir, &overlapped, &bytes, TRUE);
      reading = false;
    }
    ::CloseHandle(dir);
    dir = INVALID_HANDLE_VALUE;
  }

  // Takes every completed read and starts the next; true when anything was noticed. Drops
  // the watch when the folder went away (a read ends with an error, or its path leads
  // elsewhere or nowhere).
  bool drain() {
    bool any = false;
    for (int reads = 0; reads < MAX_READS; ++reads) {
      DWORD bytes = 0;
      if (!::GetOverlappedResult(dir, &overlapped, &bytes, FALSE)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_IO_INCOMPLETE) break;  // nothing (more) waiting
        reading = false;
        any = true;
        // ERROR_NOTIFY_ENUM_DIR: more changes than the buffer held, the watch goes on.
        if (error != ERROR_NOTIFY_ENUM_DIR) {
          disarm();
          return true;
        }
      } else {
        reading = false;
        any = true;  // zero bytes also means the notices did not fit
      }
      if (!read()) {
        disarm();
        return true;
      }
    }
    if (!still_there()) {
      disarm();
      return true;
    }
    return any;
  }
};

FolderWatch::FolderWatch(std::string folder)
    : folder_(std::move(folder)), impl_(std::make_unique<Impl>()) {
  impl_->folder = utf16::widen(folder_);
  impl_->arm();
}

FolderWatch::~FolderWatch() {
  impl_->disarm();
  if (impl_->event) ::CloseHandle(impl_->event);
}

bool FolderWatch::changed() {
  if (impl_->armed()) {
    const bool any = impl_->drain();
    if (impl_->armed()) return any;
  }
  impl_->arm();
  return true;
}

bool FolderWatch::active() const {
  return impl_->armed();
}

}  // namespace vextrel
