// Change notices for one folder, on real folders: each kind of change is noticed, nothing is
// reported when nothing happened, and lost notices or a lost folder count as a change.
#include "vextrel_platform/folder_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "vextrel_platform/path_text.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// Some systems deliver notices a moment after the change: wait for one, up to a bound.
bool noticed(FolderWatch& watch) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (watch.changed()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Reads notices until a while passes without one, then tells whether the watch stays quiet.
bool quiet_after_settling(FolderWatch& watch) {
  for (int calm = 0; calm < 5;) {
    std::this_thread::sleep_for(20ms);
    calm = watch.changed() ? 0 : calm + 1;
  }
  std::this_thread::sleep_for(100ms);
  return !watch.changed();
}

void append(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

TEST(FolderWatch, NoticesEachKindOfChangeAndNothingElse) {
  // A plain folder name and one that is not ASCII.
  for (const std::string name : {"clips", "Vid\xC3\xA9os \xE3\x83\x93\xE3\x83\x87\xE3\x82\xAA"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const fs::path folder = dir.path() / utf8_path(name);
    const fs::path outside = dir / "outside";
    fs::create_directories(folder);
    fs::create_directories(outside);
    write_file(folder / "old.mp4", "there before");
    write_file(outside / "moved.mp4", "from elsewhere");

    FolderWatch watch(path_utf8(folder));
    EXPECT_TRUE(watch.active());
    EXPECT_EQ(watch.folder(), path_utf8(folder));
    // Reading a file, or anything outside the folder, is no change.
    EXPECT_EQ(testing::read_file(folder / "old.mp4"), "there before");
    write_file(outside / "other.mp4", "x");
    EXPECT_TRUE(quiet_after_settling(watch));

    struct Change {
      const char* what;
      std::function<void()> make;
    };
    const Change changes[] = {
        {"created", [&] { write_file(folder / "new.mp4", "a"); }},
        {"grown", [&] { append(folder / "new.mp4", "more"); }},
        {"renamed in", [&] { fs::rename(outside / "moved.mp4", folder / "moved.mp4"); }},
        {"renamed out", [&] { fs::rename(folder / "moved.mp4", outside / "moved.mp4"); }},
        {"renamed inside", [&] { fs::rename(folder / "old.mp4", folder / "older.mp4"); }},
        {"deleted", [&] { fs::remove(folder / "new.mp4"); }},
    };
    for (const Change& change : changes) {
      SCOPED_TRACE(change.what);
      change.make();
      EXPECT_TRUE(noticed(watch));
      EXPECT_TRUE(quiet_after_settling(watch));
      EXPECT_TRUE(watch.active());
    }
  }
}

TEST(FolderWatch, AFileWrittenInManyPiecesIsOneChange) {
  TempDir dir;
  FolderWatch watch(path_utf8(dir.path()));
  {
    std::ofstream out(dir / "growing.mp4", std::ios::binary);
    for (int i = 0; i < 2000; ++i) out.write("0123456789abcdef", 16).flush();
  }
  EXPECT_TRUE(noticed(watch));
  EXPECT_TRUE(quiet_after_settling(watch));
}

TEST(FolderWatch, MissingMovedOrDeletedFolderCountsAsChangedUntilItIsBack) {
  TempDir dir;
  const fs::path folder = dir / "clips";
  FolderWatch watch(path_utf8(folder));  // not there yet
  EXPECT_FALSE(watch.active());
  EXPECT_TRUE(watch.changed());
  EXPECT_TRUE(watch.changed());  // at every look, while it cannot be watched

  fs::create_directories(folder);
  EXPECT_TRUE(watch.changed());  // set up now: whatever came before was not seen
  EXPECT_TRUE(watch.active());
  EXPECT_TRUE(quiet_after_settling(watch));

  struct Loss {
    const char* what;
    std::function<void()> make;
  };
  const Loss losses[] = {
      {"moved away", [&] { fs::rename(folder, dir / "old clips"); }},
      {"deleted", [&] { fs::remove_all(folder); }},
  };
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.what);
    write_file(folder / "clip.mp4", "a");
    EXPECT_TRUE(noticed(watch));
    loss.make();
    if (fs::exists(folder)) {
      // Wine keeps a deleted folder until its last handle is closed, the watch's own.
      std::cout << "[ note     ] the deleted folder stays while it is watched\n";
      continue;
    }
    EXPECT_TRUE(noticed(watch));
    EXPECT_FALSE(watch.active());
    EXPECT_TRUE(watch.changed());
    // Back under the same name: watched again.
    fs::create_directories(folder);
    EXPECT_TRUE(watch.changed());
    EXPECT_TRUE(watch.active());
    EXPECT_TRUE(quiet_after_settling(watch));
    write_file(folder / "new.mp4", "a");
    EXPECT_TRUE(noticed(watch));
    EXPECT_TRUE(quiet_after_settling(watch));
  }
}

TEST(FolderWatch, LostNoticesCountAsAChangeAndTheWatchGoesOn) {
  TempDir dir;
  FolderWatch watch(path_utf8(dir.path()));
  // More notices than the system keeps for one reader: Linux's queue limit, Windows' buffer
  // of notices for the watch.
  int files = 1000;
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  if (int queued = 0; fs::path::preferred_separator == '/' && limit >> queued) files = queued + 500;
  for (int i = 0; i < files; ++i)
    write_file(dir / ("clip " + std::to_string(i) + " with a long name.mp4"), "");
  EXPECT_TRUE(noticed(watch));
  EXPECT_TRUE(quiet_after_settling(watch));
  EXPECT_TRUE(watch.active());
  fs::remove(dir / "clip 0 with a long name.mp4");
  EXPECT_TRUE(noticed(watch));
}

}  // namespace
}  // namespace vextrel
