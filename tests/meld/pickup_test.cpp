// The folder pickup's rule on a real clip folder, pass by pass on a fake clock, with its
// listings counted.
#include "vextrel_meld/pickup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vextrel::meld {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::TempDir;
using testing::write_file;

constexpr double PASS_EVERY = 2.0;

struct Case {
  const char* name;
  std::optional<double> look_again_after;  // unset: the next pass is the second look
  bool notices;  // false: the watch sees another folder, so only the safety listing helps
};

const Case CASES[] = {
    {"second look on the next pass, notices", std::nullopt, true},
    {"second look on the next pass, no notices", std::nullopt, false},
    {"second look within the pass, notices", PASS_EVERY, true},
    {"second look within the pass, no notices", PASS_EVERY, false},
};

// A pickup of `clips`, passes PASS_EVERY seconds apart; a look within a pass moves the clock.
struct PickupRun {
  TempDir dir;
  fs::path clips = dir / "clips";
  fs::path decoy = dir / "decoy";
  double now = 1000;
  int listings = 0;
  double listed_at = 0;  // when the last listing began
  std::vector<std::string> claimed;
  MeldPickup pickup;

  explicit PickupRun(const Case& c) : pickup(options(c)) {
    fs::create_directories(clips);
    fs::create_directories(decoy);
  }

  MeldPickup::Options options(const Case& c) {
    MeldPickup::Options o;
    if (!c.notices) {
      o.make_watch = [this](const std::string&) {
        return std::make_unique<FolderWatch>(decoy.string());
      };
    }
    o.list = [this](const std::string& folder, const SkipFn& skip) {
      ++listings;
      listed_at = now;
      return snapshot(folder, skip);
    };
    o.look_again_after = c.look_again_after;
    o.sleep = [this](double s) { now += s; };
    return o;
  }

  // One pass; true when it listed the folder.
  bool pass() {
    const int before = listings;
    for (auto& path : pickup.pass(clips.string(), now)) claimed.push_back(std::move(path));
    now += PASS_EVERY;
    return listings != before;
  }
  std::string path(const std::string& name) const { return (clips / name).string(); }
};

TEST(MeldPickup, AnEmptyFileRestsUntilItGrowsThenSettlesAsAnyOther) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    PickupRun r(c);
    r.pickup.know({});  // nothing there at the start
    write_file(r.clips / "empty.mp4", "");

    // Seen at 0 bytes, then at 0 bytes again: no listing after that while it stays empty.
    EXPECT_TRUE(r.pass());
    if (!c.look_again_after) {
      EXPECT_TRUE(r.pass());
    }
    const int looked = r.listings;
    // Up to the pass before the safety listing of a minute after that look.
    const double rest_until = r.listed_at + FULL_RESCAN_EVERY - PASS_EVERY;
    EXPECT_GT(rest_until - r.now, 40.0);
    while (r.now < rest_until) EXPECT_FALSE(r.pass()) << r.now;
    EXPECT_EQ(r.listings, looked);
    EXPECT_TRUE(r.claimed.empty());

    // It grows: taken once its size settles, found by the notice or by the safety listing.
    write_file(r.clips / "empty.mp4", "a clip after all");
    const double grew = r.now;
    const double last_listing = r.listed_at;
    while (r.claimed.empty() && r.now < grew + 2 * FULL_RESCAN_EVERY) r.pass();
    EXPECT_THAT(r.claimed, ElementsAre(r.path("empty.mp4")));
    if (c.notices) {
      EXPECT_LE(r.now - grew, 2 * PASS_EVERY + PASS_EVERY);  // two passes, one look
    } else {
      EXPECT_GE(r.listed_at, last_listing + FULL_RESCAN_EVERY);
    }
    EXPECT_TRUE(r.pickup.known(r.path("empty.mp4")));
  }
}

TEST(MeldPickup, ThePassThatStartsKnowsEverythingThereAndAClaimIsNeverPassedOn) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    PickupRun r(c);
    write_file(r.clips / "old.mp4", "there at the start");
    EXPECT_FALSE(r.pickup.started());
    EXPECT_TRUE(r.pickup.claim(r.path("early.mp4"), 1));  // before the start: nothing entered
    EXPECT_FALSE(r.pickup.known(r.path("early.mp4")));
    EXPECT_TRUE(r.pass());
    EXPECT_TRUE(r.pickup.started());
    EXPECT_TRUE(r.pickup.known(r.path("old.mp4")));

    // A press takes one new file; the pickup takes the other, and each only once.
    write_file(r.clips / "pressed.mp4", "taken by a press");
    write_file(r.clips / "saved.mov", "saved by Meld");
    EXPECT_TRUE(r.pickup.claim(r.path("pressed.mp4"), 16));
    EXPECT_FALSE(r.pickup.claim(r.path("pressed.mp4"), 16));
    for (int i = 0; i < 5 && r.claimed.empty(); ++i) r.pass();
    for (int i = 0; i < 5; ++i) r.pass();
    if (c.notices) {
      EXPECT_THAT(r.claimed, ElementsAre(r.path("saved.mov")));
      EXPECT_FALSE(r.pickup.claim(r.path("saved.mov"), 13));
    } else {
      EXPECT_TRUE(r.claimed.empty());  // the safety listing is a minute away
    }
  }
}

}  // namespace
}  // namespace vextrel::meld
