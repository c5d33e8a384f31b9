// Change notices for one folder, so that a folder pickup lists the folder only after
// something in it changed instead of on every pass. Linux: inotify. Windows:
// ReadDirectoryChangesW. macOS: no notices yet; the folder counts as changed at every look.
#pragma once

#include <memory>
#include <string>

namespace vextrel {

// Watches the entries directly inside one folder (not its subfolders): files created,
// written, renamed into or out of it, deleted, or whose attributes changed. Never throws.
// One thread at a time.
class FolderWatch {
 public:
  // `folder` is UTF-8. The watch is set up at once when the folder exists; a folder that
  // does not exist yet, or goes away later, is looked for again at each changed().
  explicit FolderWatch(std::string folder);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Reads every notice that is waiting, without blocking, and tells whether the folder may
  // have changed since the previous call (since construction for the first one). Also true
  // whenever notices cannot be trusted: no watch could be set up (missing folder, a network
  // folder, no watch left), notices were lost (queue overflow), the folder itself was
  // deleted, moved or unmounted, or the watch was just set up again after that. A burst of
  // notices for one growing file costs one read of them and a single `true`.
  bool changed();

  // True while notices are being delivered, that is while a false from changed() can be
  // trusted. As of the last changed() call (or construction).
  bool active() const;

  const std::string& folder() const { return folder_; }

 private:
  struct Impl;
  std::string folder_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vextrel
