// The clips folder's upkeep: the encode lock of a clip, the removal of what a
// crash left behind, and the removal of finished clips' files after a while.
//
// Each clip has a folder "clips/{clip_id}" with its upload ("upload.mp4"), its
// formatted parts ("part_N.mp4") and, while it is formatted, work files
// ("*.part", "title_N.txt") and the lock file "encode.lock".
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "vextrel_platform/durable_file.h"
#include "vextrel_service/store.h"

namespace vextrel::service {

using LogSink = std::function<void(const std::string&)>;

inline constexpr const char* ENCODE_LOCK_FILE = "encode.lock";

// A clip's encode lock (the held file "encode.lock" in its folder). The worker
// holds it while it formats the clip and hands fd() to every FFmpeg run of the
// clip, so it stays held for as long as any of them runs, even one that
// outlived an earlier service process: such a clip is never formatted twice
// at the same time. Where a lock cannot be handed to a child (Windows), fd()
// is -1 and no FFmpeg run outlives the service instead (see
// HeldFile::child_keep_fd).
class EncodeLock {
 public:
  // Tries to take the lock without waiting.
  explicit EncodeLock(const std::filesystem::path& clip_dir);
  ~EncodeLock();
  EncodeLock(const EncodeLock&) = delete;
  EncodeLock& operator=(const EncodeLock&) = delete;

  // False when someone else holds it. True also when the folder is gone (then
  // there is nothing to protect and fd() is -1).
  bool taken() const { return taken_; }
  // For ProcessOptions::keep_fd; -1 when there is nothing to hand on.
  int fd() const;

 private:
  HeldFile file_;
  bool taken_ = false;
};

// Removes a clip's work files: everything in its folder but the upload and the lock.
void clear_work_files(const std::filesystem::path& clip_dir);

// Run before the service takes requests. Removes clip folders without a clip
// (an upload that was still arriving), the work files of clips left queued or
// formatting (unless an FFmpeg run still holds the clip), and from finished
// clips everything but what they keep: the formatted parts of a done clip,
// the upload of one that failed or needs review.
void clean_up_clips(Store& store, const std::filesystem::path& clips_dir, const LogSink& log);

// Removes the folders of clips that ended more than `keep_days` days before
// `now` (nothing when keep_days <= 0). A done clip becomes "failed" with a
// note that its clips were removed, so a device that asks later learns why.
void remove_old_clips(Store& store, const std::filesystem::path& clips_dir, double now,
                      double keep_days, const LogSink& log);

}  // namespace vextrel::service
