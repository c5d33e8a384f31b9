// Meld Studio's clip folder: which video files are there, and waiting for a new
// one to finish. File sizes are the only signal; the videos are never opened.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vextrel_client/vextrel.h"
#include "vextrel_platform/folder_watch.h"

namespace vextrel::meld {

// File endings that count as video, compared with the lower-cased name.
inline constexpr std::array<std::string_view, 3> VIDEO_EXT = {".mp4", ".mov", ".mkv"};

// True when `name` ends with one of VIDEO_EXT, ignoring ASCII case.
bool is_video_name(std::string_view name);

// The video files of one folder: path → size in bytes, in the order the system
// listed them. Each path is the folder text as given joined with the file name.
class Snapshot {
 public:
  using Entry = std::pair<std::string, std::uint64_t>;

  // Adds a path, or updates its size when it is already there.
  void set(const std::string& path, std::uint64_t size);
  bool contains(const std::string& path) const { return index_.count(path) != 0; }
  std::optional<std::uint64_t> size_of(const std::string& path) const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Lists `folder` one level deep and keeps the regular files (symbolic links to
// regular files too, with the size of their target) whose names end in a
// VIDEO_EXT. A folder that does not exist gives an empty snapshot; any other
// listing error (not a folder, access denied) throws std::filesystem::filesystem_error.
// A file that disappears while the folder is read is left out.
Snapshot snapshot(const std::string& folder);

// As snapshot(), but leaves out each file whose path `skip` is true for, before asking
// the file system about it: a pickup lists a large folder without reading the sizes of
// the files it already knows.
using SkipFn = std::function<bool(const std::string& path)>;
Snapshot snapshot(const std::string& folder, const SkipFn& skip);

// Scans `folder` every 0.5 seconds until a video file that is not a key of
// `before` has kept the same non-zero size for at least `stable_s` seconds, and
// gives its path; nothing when none settles within `timeout` seconds. The first
// scan happens at once; the deadline is checked only before a scan.
std::optional<std::string> wait_new_clip(const std::string& folder, const Snapshot& before,
                                         double timeout = 60, double stable_s = 2.0,
                                         SleepFn sleep = {}, ClockFn clock = {});

// The longest a folder pickup goes without listing its folder, whatever the change
// notices say: a net under changes they missed.
inline constexpr double FULL_RESCAN_EVERY = 60.0;

// Tells a folder pickup, which runs one pass on a steady tick, whether this pass has to list
// the clip folder or may skip it because nothing there changed. Listing is due:
//  - on the first pass, and on the first pass for another folder than the last one;
//  - when the folder's FolderWatch noticed a change, or cannot be trusted (no watch could be
//    set up, notices were lost, the folder was deleted or recreated);
//  - while files of the last listing wait for another look (a growing clip);
//  - when the last listing is `full_every` seconds old or older;
//  - when a due listing was not made (the pass gave up, e.g. on a listing error).
// Not thread-safe: one pickup at a time.
class RescanGate {
 public:
  using WatchFactory = std::function<std::unique_ptr<FolderWatch>(const std::string& folder)>;

  // `make_watch` builds the watch for a folder; default: a FolderWatch on it.
  explicit RescanGate(double full_every = FULL_RESCAN_EVERY, WatchFactory make_watch = {});
  ~RescanGate();
  RescanGate(const RescanGate&) = delete;
  RescanGate& operator=(const RescanGate&) = delete;

  // Whether this pass lists `folder`, at time `now` (seconds). Reads the notices waiting.
  bool due(const std::string& folder, double now);
  // The listing due() asked for was made; `pending` when files in it wait for another look.
  void listed(bool pending);
  // Whether notices for the folder are being delivered, as of the last due().
  bool watching() const;

 private:
  double full_every_;
  WatchFactory make_watch_;
  std::string folder_;
  std::unique_ptr<FolderWatch> watch_;
  bool owed_ = true;      // a listing is due and was not made yet
  bool pending_ = false;  // the last listing left files waiting for another look
  double asked_at_ = 0;   // when due() last said yes
  double listed_at_ = 0;  // when the last listing was asked for
};

}  // namespace vextrel::meld
