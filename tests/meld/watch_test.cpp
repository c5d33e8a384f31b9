#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vextrel_meld/watch.h"

namespace vextrel::meld {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;
using testing::TempDir;
using testing::write_file;

std::vector<Snapshot::Entry> entries(const Snapshot& s) {
  return {s.begin(), s.end()};
}

TEST(Snapshot, KeepsVideoFilesAndLinksToThemOnly) {
  TempDir dir;
  const fs::path clips = dir / "clips";
  write_file(clips / "a.mp4", "12345");
  write_file(clips / "b.MKV", "123");
  write_file(clips / "c.txt", "1");
  write_file(clips / "d.mov.part", "1");
  fs::create_directories(clips / "e.mp4");
  write_file(dir / "elsewhere.bin", "1234567");
  fs::create_symlink(dir / "elsewhere.bin", clips / "f.Mov");
  fs::create_symlink(dir / "gone.mp4", clips / "g.mp4");           // dangling
  fs::create_directory_symlink(clips / "e.mp4", clips / "h.mkv");  // to a folder
  write_file(clips / "e.mp4" / "inner.mp4", "1");                  // not entered

  const std::string folder = clips.string();
  Snapshot s = snapshot(folder);
  EXPECT_THAT(entries(s), ::testing::UnorderedElementsAre(Pair(folder + "/a.mp4", 5),
                                                          Pair(folder + "/b.MKV", 3),
                                                          Pair(folder + "/f.Mov", 7)));
  // The folder text is kept as given: a trailing separator does not double.
  EXPECT_TRUE(snapshot(folder + "/").contains(folder + "/a.mp4"));
  EXPECT_EQ(s.size_of(folder + "/f.Mov"), 7u);
  EXPECT_EQ(s.size_of(folder + "/c.txt"), std::nullopt);

  // Files a pickup knows are left out.
  Snapshot fresh =
      snapshot(folder, [&](const std::string& path) { return path == folder + "/a.mp4"; });
  EXPECT_THAT(entries(fresh), ::testing::UnorderedElementsAre(Pair(folder + "/b.MKV", 3),
                                                              Pair(folder + "/f.Mov", 7)));
}

TEST(Snapshot, MissingFolderIsEmptyOtherErrorsThrow) {
  TempDir dir;
  EXPECT_TRUE(snapshot((dir / "nope").string()).empty());
  EXPECT_TRUE(snapshot((dir / "nope" / "deeper").string()).empty());
  write_file(dir / "file.mp4", "x");
  EXPECT_THROW(snapshot((dir / "file.mp4").string()), fs::filesystem_error);
  if (::geteuid() != 0) {
    fs::create_directory(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::none);
    EXPECT_THROW(snapshot((dir / "locked").string()), fs::filesystem_error);
    fs::permissions(dir / "locked", fs::perms::owner_all);
  }
}

TEST(VideoName, EndingsComparedCaseBlind) {
  for (const char* yes : {"a.mp4", "A.MP4", "x.Mov", "y.mKv", ".mp4"})
    EXPECT_TRUE(is_video_name(yes)) << yes;
  for (const char* no : {"a.mp4.part", "mp4", "a.webm", "a.mp", ""})
    EXPECT_FALSE(is_video_name(no)) << no;
}

// A clip folder driven scan by scan: `before_scan(n)` runs before scan n (n from
// 0), the clock starts at 1000 and each sleep moves it by the time asked.
struct ScriptedWait {
  TempDir dir;
  fs::path clips = dir / "clips";
  double now = 1000;
  int scans = 0;
  std::vector<double> sleeps;

  std::optional<std::string> run(const std::function<void(int)>& before_scan,
                                 const Snapshot& before = {}, double timeout = 60) {
    before_scan(0);
    return wait_new_clip(
        clips.string(), before, timeout, 2.0,
        [&](double s) {
          sleeps.push_back(s);
          now += s;
          before_scan(++scans);
        },
        [&] { return now; });
  }
  std::string path(const std::string& name) const { return (clips / name).string(); }
  double elapsed() const { return now - 1000; }
};

TEST(WaitNewClip, CompleteFileIsReturnedOnTheFifthScan) {
  ScriptedWait w;
  fs::create_directories(w.clips);
  auto got = w.run([&](int n) {
    if (n == 0) write_file(w.clips / "clip.mp4", "data");
  });
  EXPECT_EQ(got, w.path("clip.mp4"));
  EXPECT_EQ(w.scans, 4);  // scans at 0, 0.5, 1.0, 1.5 and 2.0
  EXPECT_EQ(w.elapsed(), 2.0);
  EXPECT_THAT(w.sleeps, ::testing::Each(0.5));
}

struct NeverCase {
  const char* name;
  std::function<void(ScriptedWait&, int)> step;
};

TEST(WaitNewClip, FilesThatNeverSettleAreNotReturned) {
  const std::vector<NeverCase> cases = {
      {"missing folder", [](ScriptedWait&, int) {}},
      {"empty folder", [](ScriptedWait& w, int) { fs::create_directories(w.clips); }},
      {"stays at 0 bytes",
       [](ScriptedWait& w, int n) {
         if (n == 0) write_file(w.clips / "zero.mp4", "");
       }},
      {"grows on every scan",
       [](ScriptedWait& w, int n) {
         write_file(w.clips / "growing.mkv", std::string(static_cast<size_t>(n + 1), 'x'));
       }},
      {"not a video",
       [](ScriptedWait& w, int n) {
         if (n == 0) write_file(w.clips / "notes.txt", "done");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWait w;
    auto got = w.run([&](int n) { c.step(w, n); }, {}, 5);
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(w.scans, 10);  // a scan every 0.5 s, each followed by its sleep
    EXPECT_EQ(w.elapsed(), 5.0);
  }
}

TEST(WaitNewClip, FileKnownBeforeIsNeverReturnedEvenWhenItChanges) {
  ScriptedWait w;
  write_file(w.clips / "old.mp4", "1");
  Snapshot before = snapshot(w.clips.string());
  auto got = w.run(
      [&](int n) {
        if (n < 3) write_file(w.clips / "old.mp4", std::string(static_cast<size_t>(n + 2), 'x'));
      },
      before, 10);
  EXPECT_EQ(got, std::nullopt);
}

TEST(WaitNewClip, GrowingFileIsReturnedTwoSecondsAfterItsLastChange) {
  ScriptedWait w;
  fs::create_directories(w.clips);
  // 0 bytes for two scans, then growing until scan 6 (time 3.0), then final.
  auto got = w.run([&](int n) {
    if (n <= 1)
      write_file(w.clips / "rec.mp4", "");
    else if (n <= 6)
      write_file(w.clips / "rec.mp4", std::string(static_cast<size_t>(n * 10), 'x'));
  });
  EXPECT_EQ(got, w.path("rec.mp4"));
  EXPECT_EQ(w.elapsed(), 5.0);
}

TEST(WaitNewClip, FirstListedWinsWhenTwoSettleTogether) {
  ScriptedWait w;
  write_file(w.clips / "one.mp4", "1");
  write_file(w.clips / "two.mov", "22");
  const std::string first = snapshot(w.clips.string()).begin()->first;
  auto got = w.run([](int) {});
  EXPECT_EQ(got, first);
  EXPECT_EQ(w.elapsed(), 2.0);
}

TEST(WaitNewClip, VanishedFileKeepsItsNote) {
  ScriptedWait w;
  fs::create_directories(w.clips);
  // There at 0, gone at 0.5 to 1.5, back with the same size at 2.0.
  auto got = w.run([&](int n) {
    if (n == 0 || n == 4) write_file(w.clips / "blink.mp4", "abc");
    if (n == 1) fs::remove(w.clips / "blink.mp4");
  });
  EXPECT_EQ(got, w.path("blink.mp4"));
  EXPECT_EQ(w.elapsed(), 2.0);
}

TEST(WaitNewClip, ListingErrorEndsTheWait) {
  ScriptedWait w;
  write_file(w.clips, "not a folder");
  EXPECT_THROW(w.run([](int) {}), fs::filesystem_error);
}

// --- when the pickup lists the folder ---

// A gate on a real clip folder; `listed` answers due() as a pickup does, with `pending`.
struct Gate {
  TempDir dir;
  fs::path clips = dir / "clips";
  RescanGate gate;

  explicit Gate(RescanGate::WatchFactory make = {}) : gate(FULL_RESCAN_EVERY, std::move(make)) {
    fs::create_directories(clips);
  }
  bool pass(double now, bool pending = false) {
    if (!gate.due(clips.string(), now)) return false;
    gate.listed(pending);
    return true;
  }
};

TEST(RescanGate, ListsOnChangesWhileFilesWaitAndOnceAMinute) {
  Gate g;
  EXPECT_TRUE(g.pass(0));  // the first pass
  EXPECT_TRUE(g.gate.watching());
  EXPECT_FALSE(g.pass(2));
  EXPECT_FALSE(g.pass(4));

  write_file(g.clips / "new.mp4", "a");
  EXPECT_TRUE(g.pass(6, true));  // changed; new.mp4 waits for a second look
  EXPECT_TRUE(g.pass(8, true));  // nothing changed, but it still waits
  EXPECT_TRUE(g.pass(10));       // taken
  EXPECT_FALSE(g.pass(12));

  // A pass that gave up before listing leaves the listing owed.
  write_file(g.clips / "two.mp4", "b");
  EXPECT_TRUE(g.gate.due(g.clips.string(), 14));
  EXPECT_TRUE(g.pass(16));
  EXPECT_FALSE(g.pass(18));

  // The safety listing: a minute after the last one, then a minute after that.
  EXPECT_FALSE(g.pass(75.9));
  EXPECT_TRUE(g.pass(76));
  EXPECT_FALSE(g.pass(78));
  EXPECT_TRUE(g.pass(136));

  // Another folder in the settings: listed at once, and watched in its place.
  const fs::path other = g.dir / "other";
  fs::create_directories(other);
  EXPECT_TRUE(g.gate.due(other.string(), 138));
  g.gate.listed(false);
  EXPECT_FALSE(g.gate.due(other.string(), 140));
  write_file(g.clips / "old folder.mp4", "c");
  EXPECT_FALSE(g.gate.due(other.string(), 142));
  write_file(other / "new folder.mp4", "c");
  EXPECT_TRUE(g.gate.due(other.string(), 144));
}

TEST(RescanGate, ListsEveryPassWhileTheFolderCannotBeWatchedOrWasReplaced) {
  Gate g;
  fs::remove(g.clips);
  for (double now : {0, 2, 4}) EXPECT_TRUE(g.pass(now)) << now;  // polling, as without a watch
  EXPECT_FALSE(g.gate.watching());

  fs::create_directories(g.clips);
  EXPECT_TRUE(g.pass(6));  // watched from now on
  EXPECT_TRUE(g.gate.watching());
  EXPECT_FALSE(g.pass(8));

  // Deleted and made again between two passes: listed, and still watched after.
  fs::remove_all(g.clips);
  fs::create_directories(g.clips);
  EXPECT_TRUE(g.pass(10));
  EXPECT_TRUE(g.gate.watching());  // set up again on the new folder
  EXPECT_FALSE(g.pass(12));
  write_file(g.clips / "new.mp4", "a");
  EXPECT_TRUE(g.pass(16));
}

TEST(RescanGate, TheMinuteListingFindsWhatTheNoticesMissed) {
  // Notices of a decoy folder: a watch that works but never sees the clip folder's changes.
  TempDir decoy;
  Gate g([&](const std::string&) { return std::make_unique<FolderWatch>(decoy.path().string()); });
  EXPECT_TRUE(g.pass(0));
  write_file(g.clips / "missed.mp4", "a");
  for (double now = 2; now < 60; now += 2) EXPECT_FALSE(g.pass(now)) << now;
  EXPECT_TRUE(g.pass(60));
}

}  // namespace
}  // namespace vextrel::meld
