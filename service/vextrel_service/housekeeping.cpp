/*
 * Keeps the clips folder in step with the records in the Store. Both sweeps get their candidates
 * from clip_folders, look up each id and choose by the clip's status what to delete. Folders of
 * unfinished or unknown clips are cleared only under their EncodeLock, since an encoder may still
 * be writing there; finished clips are handled without it.
 */
#include "vextrel_service/housekeeping.h"

#include <cstdio>
#include <set>
#include <system_error>

#include "vextrel_platform/path_text.h"

namespace vextrel::service {
namespace {

namespace fs = std::filesystem;

// Both sweeps delete only inside folders that pass this test, so anything else in the clips folder
// stays untouched.
bool is_clip_id(const std::string& name) {
  if (name.size() != 32) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool finished(const std::string& status) {
  return status == "done" || status == "failed" || status == "needs_review";
}

// Clip folders in the clips folder, by clip id.
std::vector<std::pair<std::string, fs::path>> clip_folders(const fs::path& clips_dir) {
  // The list is complete before a caller deletes anything, so removals do not disturb the
  // directory iteration. A clips folder that cannot be opened gives an empty list.
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(clips_dir, ec)) {
    const std::string name = entry.path().filename().string();
    // is_directory follows symbolic links, so links are excluded separately; otherwise a sweep
    // could delete files in the link's target.
    if (is_clip_id(name) && entry.is_directory(ec) && !entry.is_symlink(ec))
      out.emplace_back(name, entry.path());
  }
  return out;
}

std::string days_text(double days) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", days);
  return buf;
}

}  // namespace

EncodeLock::EncodeLock(const fs::path& clip_dir) {
  std::error_code ec;
  if (!fs::is_directory(clip_dir, ec)) {
    taken_ = true;
    return;
  }
  try {
    file_ = HeldFile::open_or_create(path_utf8(clip_dir / ENCODE_LOCK_FILE), 0600);
  } catch (const std::system_error&) {
    // Without a lock file there is no earlier run to wait for either.
    taken_ = true;
    return;
  }
  try {
    taken_ = file_.try_lock();
  } catch (const std::system_error&) {
    // An error while locking counts as held by someone else, so the caller leaves the folder
    // alone.
    taken_ = false;
  }
  // Closing the file makes fd() return -1 when the lock was not obtained.
  if (!taken_) file_.close();
}

EncodeLock::~EncodeLock() = default;

int EncodeLock::fd() const {
  return file_.is_open() ? file_.child_keep_fd() : -1;
}

void clear_work_files(const fs::path& clip_dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(clip_dir, ec)) {
    const std::string name = entry.path().filename().string();
    // The lock file stays because clean_up_clips calls this while holding it.
    if (name == "upload.mp4" || name == ENCODE_LOCK_FILE) continue;
    fs::remove_all(entry.path(), ec);
  }
}

void clean_up_clips(Store& store, const fs::path& clips_dir, const LogSink& log) {
  for (const auto& [id, dir] : clip_folders(clips_dir)) {
    auto clip = store.clip(id);
    std::error_code ec;
    if (!clip) {
      {
        EncodeLock lock(dir);
        // An encoder still holds the folder, so it is left for a later sweep.
        if (!lock.taken()) continue;
        clear_work_files(dir);
      }
      // The lock file goes last, once closed: Windows cannot remove a folder while a file in
      // it is open.
      fs::remove_all(dir, ec);
      log("removed the unfinished upload " + id);
      continue;
    }
    if (!finished(clip->status)) {
      EncodeLock lock(dir);
      if (lock.taken()) clear_work_files(dir);
      continue;
    }
    std::set<std::string> keep;
    // A done clip keeps just the files its outputs name, so its upload and lock file go too.
    if (clip->status == "done") {
      for (const auto& o : store.clip_outputs(id)) keep.insert(o.file);
    } else {
      keep.insert("upload.mp4");
    }
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (keep.count(entry.path().filename().string())) continue;
      // A failed removal is ignored and the remaining entries are still tried.
      std::error_code remove_ec;
      fs::remove_all(entry.path(), remove_ec);
    }
  }
}

void remove_old_clips(Store& store, const fs::path& clips_dir, double now, double keep_days,
                      const LogSink& log) {
  // Written as a negation so that NaN also turns removal off.
  if (!(keep_days > 0)) return;
  // Times are in seconds. With now = 1000000 and keep_days = 7 the cutoff is 395200; a clip
  // updated exactly then is removed.
  const double cutoff = now - keep_days * 86400;
  for (const auto& [id, dir] : clip_folders(clips_dir)) {
    auto clip = store.clip(id);
    if (!clip || !finished(clip->status) || clip->updated > cutoff) continue;
    std::error_code ec;
    fs::remove_all(dir, ec);
    // The record is changed only after the folder is gone. After a failure a done clip stays done,
    // and a folder that remains is tried again by the next call.
    if (ec) {
      log("clip " + id + ": cannot remove its old files: " + ec.message());
      continue;
    }
    if (clip->status == "done")
      store.expire_clip(
          id,
          "the formatted clips were removed " + days_text(keep_days) + " days after they were made",
          now);
    log("clip " + id + ": its files were removed after " + days_text(keep_days) + " days");
  }
}

}  // namespace vextrel::service
