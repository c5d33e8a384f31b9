// Meld Studio's clip folder: which video files are there, and waiting for a new
// one to finish. File sizes are the only signal; the videos are never opened.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vextrel_client/vextrel.h"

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

// Scans `folder` every 0.5 seconds until a video file that is not a key of
// `before` has kept the same non-zero size for at least `stable_s` seconds, and
// gives its path; nothing when none settles within `timeout` seconds. The first
// scan happens at once; the deadline is checked only before a scan.
std::optional<std::string> wait_new_clip(const std::string& folder, const Snapshot& before,
                                         double timeout = 60, double stable_s = 2.0,
                                         SleepFn sleep = {}, ClockFn clock = {});

}  // namespace vextrel::meld
