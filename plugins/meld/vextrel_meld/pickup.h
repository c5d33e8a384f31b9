// Meld Studio's clip folder as a pickup sees it: the clips already taken, the new files that
// are still being written, and one pass that claims the files whose size has settled. The
// standalone helper and the tray's capture engine both pick up Meld's clips through here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vextrel_client/vextrel.h"
#include "vextrel_meld/watch.h"

namespace vextrel::meld {

// Lists a folder as snapshot(folder, skip) does; tests count or script the listings.
using ListFn = std::function<Snapshot(const std::string& folder, const SkipFn& skip)>;

// Called with each file a pass claims, at the moment it is claimed.
using ClaimFn = std::function<void(const std::string& path)>;

// The size-settling rule. A file of the folder that is not known yet is looked at twice, some
// time apart:
//  - the same size, not 0, both times: it is complete, and the pass claims it;
//  - another size the second time, or gone by then: it is still being written, and the
//    folder is listed again on the next pass to look once more;
//  - 0 bytes both times: it rests, neither claimed nor a reason to list the folder on every
//    pass. A change notice for the folder, or the safety listing once a minute, finds it
//    again when it grows, and it settles from there as any other file.
// Which files are known: every file in the folder when the pickup started (know(), or the
// first pass), and every file claimed since, by a pass or by claim().
//
// When a pass lists the folder is up to its RescanGate (see there): a pass that does not list
// looks at nothing.
//
// Thread-safe: known(), claim() and pass() may be called from any thread; passes run one at a
// time.
class MeldPickup {
 public:
  struct Options {
    double full_every = FULL_RESCAN_EVERY;  // the RescanGate's safety listing
    RescanGate::WatchFactory make_watch;    // the folder's change notices; default: FolderWatch
    ListFn list;                            // default: snapshot()
    // Where the second look at a new file comes from. Unset: the listing of the next pass
    // that lists the folder. Set: the pass itself sleeps this many seconds after the listing
    // and reads the file's size again, so a complete file is claimed by the pass that first
    // lists it.
    std::optional<double> look_again_after;
    SleepFn sleep;  // the pause of look_again_after; default: real_sleep
  };

  MeldPickup();  // all Options as their defaults
  explicit MeldPickup(Options options);
  ~MeldPickup();
  MeldPickup(const MeldPickup&) = delete;
  MeldPickup& operator=(const MeldPickup&) = delete;

  // Starts the pickup with the files of `there` as known, instead of with those the first
  // pass finds. Also adds them to the known files of a pickup that started already.
  void know(const Snapshot& there);

  // True once the pickup started: by know() or by its first pass that listed.
  bool started() const;
  // True when `path` is known: never claimed by a pass. Nothing is known before the start.
  bool known(const std::string& path) const;
  // Enters a file as known, for a clip taken by other means (a hotkey press); false when it
  // was known already, so that one file found by a press and by a pass at once is taken once.
  // Before the start it enters nothing and gives true: the start takes in every file there.
  bool claim(const std::string& path, std::uint64_t size);

  // One pass over `folder` at `now` (seconds). Lists the folder only when its RescanGate says
  // so; a pass that started the pickup claims nothing. Gives the files claimed, in the order
  // of the listing, each also handed to `on_claim` as soon as it is claimed. Throws the
  // listing's std::filesystem::filesystem_error; the listing is then made on the next pass.
  std::vector<std::string> pass(const std::string& folder, double now,
                                const ClaimFn& on_claim = {});

 private:
  // What a pass does with a file after its two looks: claim it, look again on the next pass,
  // or leave it resting until a listing finds it changed.
  enum class Look { Claim, Again, Rest };
  // The verdict on a file that was `before` bytes at the first look and `after` at the second
  // (nothing when it was gone).
  static Look judge(std::uint64_t before, std::optional<std::uint64_t> after);
  bool claim_locked(const std::string& path, std::uint64_t size);

  Options o_;
  std::mutex pass_mutex_;  // one pass at a time; guards gate_ and seen_
  RescanGate gate_;
  std::map<std::string, std::uint64_t> seen_;  // size at the last look, of files not known
  mutable std::mutex known_mutex_;
  std::optional<std::map<std::string, std::uint64_t>> known_;  // path → size when taken
};

}  // namespace vextrel::meld
