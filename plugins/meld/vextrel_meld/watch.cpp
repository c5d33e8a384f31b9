#include "vextrel_meld/watch.h"
#include "vextrel_client/unicode.h"
#include "vextrel_platform/path_text.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace vextrel::meld {

namespace {

constexpr double SCAN_EVERY = 0.5;

}  // namespace

bool is_video_name(std::string_view name) {
  for (std::string_view ext : VIDEO_EXT) {
    if (ends_with_lower_ascii(name, ext)) return true;
  }
  return false;
}

void Snapshot::set(const std::string& path, std::uint64_t size) {
  auto it = index_.find(path);
  if (it != index_.end()) {
    entries_[it->second].second = size;
    return;
  }
  index_.emplace(path, entries_.size());
  entries_.emplace_back(path, size);
}

std::optional<std::uint64_t> Snapshot::size_of(const std::string& path) const {
  auto it = index_.find(path);
  if (it == index_.end()) return std::nullopt;
  return entries_[it->second].second;
}

Snapshot snapshot(const std::string& folder) {
  return snapshot(folder, {});
}

Snapshot snapshot(const std::string& folder, const SkipFn& skip) {
  Snapshot result;
  const fs::path base = utf8_path(folder);
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return result;
    throw fs::filesystem_error("cannot list the clip folder", base, ec);
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw fs::filesystem_error("cannot list the clip folder", base, ec);
    const std::string name = path_utf8(it->path().filename());
    if (!is_video_name(name)) continue;
    std::string path = path_utf8(base / utf8_path(name));
    if (skip && skip(path)) continue;
    // Both queries follow symbolic links; a file that vanished since the
    // listing, or a dangling link, fails them and is left out. The entry knows
    // the type of what is not a link from the listing itself, which leaves one
    // query of the file system per file: its size.
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec)) continue;
    const std::uintmax_t size = it->file_size(entry_ec);
    if (entry_ec) continue;
    result.set(path, static_cast<std::uint64_t>(size));
  }
  if (ec) throw fs::filesystem_error("cannot list the clip folder", base, ec);
  return result;
}

std::optional<std::string> wait_new_clip(const std::string& folder, const Snapshot& before,
                                         double timeout, double stable_s, SleepFn sleep,
                                         ClockFn clock) {
  if (!sleep) sleep = real_sleep;
  if (!clock) clock = wall_clock;

  struct Seen {
    std::uint64_t size;
    double since;
  };
  std::unordered_map<std::string, Seen> seen;

  const double t0 = clock();
  while (clock() - t0 < timeout) {
    for (const auto& [path, size] : snapshot(folder)) {
      if (before.contains(path)) continue;
      auto it = seen.find(path);
      if (it == seen.end()) {
        seen.emplace(path, Seen{size, clock()});
      } else if (it->second.size != size) {
        it->second = Seen{size, clock()};
      } else if (size > 0 && clock() - it->second.since >= stable_s) {
        return path;
      }
    }
    sleep(SCAN_EVERY);
  }
  return std::nullopt;
}

RescanGate::RescanGate(double full_every, WatchFactory make_watch)
    : full_every_(full_every), make_watch_(std::move(make_watch)) {
  if (!make_watch_) {
    make_watch_ = [](const std::string& folder) { return std::make_unique<FolderWatch>(folder); };
  }
}

RescanGate::~RescanGate() = default;

bool RescanGate::due(const std::string& folder, double now) {
  if (!watch_ || folder_ != folder) {
    // Set up before the listing, so that nothing after the listing's start goes unnoticed.
    watch_ = make_watch_(folder);
    folder_ = folder;
    owed_ = true;
  }
  // Always read the notices, so that old ones never count for a later pass.
  const bool changed = watch_->changed();
  if (changed || !watch_->active() || pending_ || now - listed_at_ >= full_every_) owed_ = true;
  if (owed_) asked_at_ = now;
  return owed_;
}

void RescanGate::listed(bool pending) {
  owed_ = false;
  pending_ = pending;
  listed_at_ = asked_at_;
}

bool RescanGate::watching() const {
  return watch_ && watch_->active();
}

}  // namespace vextrel::meld
