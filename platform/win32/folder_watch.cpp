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

}  // namespace

struct FolderWatch::Impl {
  std::wstring folder;
  HANDLE dir = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;  // manual-reset, signalled when a read completes
  OVERLAPPED overlapped{};
  bool reading = false;  // a read is outstanding on `dir`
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
    if (!read()) disarm();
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
  // the watch when the folder went away (the read ends with an error).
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
