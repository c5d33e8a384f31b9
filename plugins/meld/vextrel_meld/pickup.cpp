#include "vextrel_meld/pickup.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "vextrel_platform/path_text.h"

namespace fs = std::filesystem;

namespace vextrel::meld {

namespace {

// The size of a file now, following links; nothing when it cannot be read (gone).
std::optional<std::uint64_t> size_now(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(utf8_path(path), ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

}  // namespace

MeldPickup::MeldPickup() : MeldPickup(Options{}) {}

MeldPickup::MeldPickup(Options options)
    : o_(std::move(options)), gate_(o_.full_every, o_.make_watch) {
  if (!o_.list) {
    o_.list = [](const std::string& folder, const SkipFn& skip) { return snapshot(folder, skip); };
  }
  if (!o_.sleep) o_.sleep = real_sleep;
}

MeldPickup::~MeldPickup() = default;

void MeldPickup::know(const Snapshot& there) {
  std::lock_guard lock(known_mutex_);
  auto& known = known_ ? *known_ : known_.emplace();
  for (const auto& [path, size] : there) known.emplace(path, size);
}

bool MeldPickup::started() const {
  std::lock_guard lock(known_mutex_);
  return known_.has_value();
}

bool MeldPickup::known(const std::string& path) const {
  std::lock_guard lock(known_mutex_);
  return known_ && known_->count(path) != 0;
}

bool MeldPickup::claim(const std::string& path, std::uint64_t size) {
  std::lock_guard lock(known_mutex_);
  return claim_locked(path, size);
}

bool MeldPickup::claim_locked(const std::string& path, std::uint64_t size) {
  if (!known_) return true;
  return known_->emplace(path, size).second;
}

MeldPickup::Look MeldPickup::judge(std::uint64_t before, std::optional<std::uint64_t> after) {
  if (!after || *after != before) return Look::Again;
  // Empty at both looks: nothing is being written now. Waiting for its growth on every pass
  // would list the folder on every pass for as long as the file stays; a change notice or
  // the safety listing brings it back once it grows.
  if (before == 0) return Look::Rest;
  return Look::Claim;
}

std::vector<std::string> MeldPickup::pass(const std::string& folder, double now,
                                          const ClaimFn& on_claim) {
  std::lock_guard pass_lock(pass_mutex_);
  if (!gate_.due(folder, now)) return {};
  if (!started()) {
    know(o_.list(folder, {}));
    gate_.listed(false);
    return {};
  }
  // The sizes of the files known are never needed: they are not even asked for.
  const Snapshot fresh =
      o_.list(folder, [this](const std::string& path) { return known(path); });
  std::vector<std::string> claimed;
  bool pending = false;  // a file to look at again on the next pass
  for (const auto& [path, size] : fresh) {
    if (known(path)) continue;  // claimed by other means during an earlier look
    Look look;
    if (o_.look_again_after) {
      o_.sleep(*o_.look_again_after);
      look = judge(size, size_now(path));
    } else {
      auto seen = seen_.find(path);
      const bool first = seen == seen_.end();
      look = first ? Look::Again : judge(seen->second, size);
      seen_[path] = size;
    }
    if (look == Look::Again) pending = true;
    if (look != Look::Claim) continue;
    {
      std::lock_guard lock(known_mutex_);
      if (!claim_locked(path, size)) continue;  // claimed by other means meanwhile
    }
    seen_.erase(path);
    claimed.push_back(path);
    if (on_claim) on_claim(path);
  }
  gate_.listed(pending);
  return claimed;
}

}  // namespace vextrel::meld
