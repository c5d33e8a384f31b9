// The clip queue's cases that need POSIX: a shell-script FFmpeg stand-in, a raw clip that is a
// FIFO, a replay behind a symbolic link that loops, and other processes made with fork() that
// hold or race for the journal's flock() locks.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/jobs_fixture.h"
#include "support/clip_service.h"
#include "support/media.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "vextrel_client/journal.h"
#include "vextrel_client/vextrel.h"

namespace fs = std::filesystem;

namespace vextrel {
namespace {

using ::testing::HasSubstr;
using testing::list_names;
using testing::TestClient;

TEST_F(Jobs, AShrunkCopyIsSentAndThenRemoved) {
  TestClient t(service.url());
  testing::TempDir tools;
  testing::write_script(
      tools / "ffmpeg",
      "PATH=/usr/bin:/bin\nfor a; do last=$a; done\nhead -c 500 /dev/zero > \"$last\"");
  testing::ScopedEnv path("PATH", tools.path().string());  // and no ffprobe
  // Over the limit, yet small enough to shrink at a rate worth watching (60 s assumed).
  fs::resize_file(src / "replay.mp4", 5000000);
  service.set_me({200, {{"limits", {{"max_bytes", 4000000}}}}});
  service.set_statuses({{200, testing::done_status("c1", {})}});
  Json outcome = to_json(t.client().process((src / "replay.mp4").string(), 30, "obs", {},
                                    (tools / "ffmpeg").string(), t.sleep()));
  EXPECT_EQ(outcome["status"], "done");
  ASSERT_EQ(service.uploads().size(), 1u);
  EXPECT_EQ(service.uploads()[0].body_size, 500u);
  EXPECT_EQ(list_names(t.dirs().raw).size(), 1u);  // the raw clip only
}

TEST_F(Jobs, JobsThatCanNeverBeSentEndClearlyAndNeverBlockThePass) {
  TestClient t(service.url());
  const fs::path raw = t.dirs().raw, pending = t.dirs().pending;
  seed_pending(t, "2024-01-01_obs_raw.mp4", "x");
  fs::remove(raw / "2024-01-01_obs_raw.mp4");
  ASSERT_EQ(::mkfifo((raw / "2024-01-02_obs_raw.mp4").c_str(), 0644), 0);  // nothing ever writes
  seed_pending(t, "2024-01-03_obs_raw.mp4", "x");
  fs::remove(raw / "2024-01-03_obs_raw.mp4");
  fs::create_directories(raw / "2024-01-03_obs_raw.mp4");
  // A record that names a file outside the raw folder is never sent.
  testing::write_file(src / "2024-01-04_obs_raw.mp4", "private");
  testing::write_file(pending / "2024-01-04_obs_raw.mp4.json",
                      dump_line(Json{{"raw", (src / "2024-01-04_obs_raw.mp4").string()},
                                     {"duration", 30.0},
                                     {"keep_last", 30},
                                     {"prefs", Json::object()},
                                     {"created", 1.0}}));
  testing::write_file(pending / "2024-01-02_obs_raw.mp4.json",
                      dump_line(Json{{"raw", (raw / "2024-01-02_obs_raw.mp4").string()},
                                     {"duration", 30.0},
                                     {"keep_last", 30},
                                     {"prefs", Json::object()},
                                     {"created", 1.0}}));
  EXPECT_TRUE(testing::records(t.client().retry_pending("", t.sleep())).empty());
  EXPECT_TRUE(service.uploads().empty());
  EXPECT_EQ(list_names(pending), (std::vector<std::string>{"2024-01-02_obs_raw.mp4.json.bad",
                                                           "2024-01-03_obs_raw.mp4.json.bad",
                                                           "2024-01-04_obs_raw.mp4.json.bad"}));
  EXPECT_THAT(t.logs(),
              ::testing::Contains(HasSubstr("2024-01-01_obs_raw.mp4: its raw clip is gone")));
  EXPECT_THAT(t.logs(), ::testing::Contains(HasSubstr("is not in the raw folder")));
  EXPECT_THAT(t.logs(), ::testing::Contains(HasSubstr("is not a regular file")));
  EXPECT_TRUE(testing::records(t.client().retry_pending("", t.sleep())).empty());
}

// Only a missing replay means the job can never be done. When the system cannot say (here a
// folder that loops back on itself, as an unmounted drive or a denied folder would fail), the
// job waits for a later pass, which makes the clip once the replay can be read.
TEST_F(Jobs, AReplayThatCannotBeReachedForNowKeepsTheJob) {
  TestClient t(service.url());
  const fs::path raw = fs::path(t.dirs().raw) / "2024-01-01_10-00-00_obs_raw.mp4";
  const fs::path drive = src / "drive";
  fs::create_directory_symlink("drive", drive);  // stat() fails with ELOOP
  testing::write_file(fs::path(t.dirs().pending) / "2024-01-01_10-00-00_obs_raw.mp4.json.run",
                      dump_line(Json{{"raw", raw.string()},
                                     {"prefs", Json::object()},
                                     {"created", 1.5},
                                     {"src", (drive / "replay.mp4").string()},
                                     {"seconds", 30}}));
  EXPECT_TRUE(testing::records(t.client().retry_pending("", t.sleep())).empty());
  EXPECT_EQ(list_names(t.dirs().pending).size(), 1u);
  EXPECT_THAT(t.logs().back(), HasSubstr("left for a later retry"));

  fs::remove(drive);
  testing::write_file(drive / "replay.mp4", "replay bytes");
  auto outcomes = testing::records(t.client().retry_pending("", t.sleep()));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["status"], "done");
  EXPECT_EQ(service.uploads().size(), 1u);
  EXPECT_TRUE(list_names(t.dirs().pending).empty());
}

// A job whose process died is taken over once its lock is free; a job whose
// owner still runs is left alone, and so are its temporary files.
TEST_F(Jobs, TheJobOfADeadProcessIsTakenOverAndALiveOnesIsNot) {
  TestClient t(service.url());
  const fs::path pending = t.dirs().pending;
  fs::path dead = seed_pending(t, "2024-01-01_obs_raw.mp4", "dead owner");
  fs::rename(pending / "2024-01-01_obs_raw.mp4.json", pending / "2024-01-01_obs_raw.mp4.json.run");
  seed_pending(t, "2024-01-02_obs_raw.mp4", "live owner");
  fs::rename(pending / "2024-01-02_obs_raw.mp4.json", pending / "2024-01-02_obs_raw.mp4.json.run");
  int live = ::open((pending / "2024-01-02_obs_raw.mp4.json.run").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  // Temporary files: of a process that is gone, and of this one.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string stale = "2024-01-03_obs_raw.mp4.json." + std::to_string(gone) + ".tmp";
  const std::string ours = "2024-01-04_obs_raw.mp4.json." + std::to_string(::getpid()) + ".tmp";
  testing::write_file(pending / stale, "{\"raw\": ");
  testing::write_file(pending / ours, "{\"raw\": ");

  auto outcomes = testing::records(t.client().retry_pending("", t.sleep()));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["raw"], dead.string());
  EXPECT_EQ(outcomes[0]["status"], "done");
  ASSERT_EQ(service.uploads().size(), 1u);
  EXPECT_EQ(service.uploads()[0].body_size, std::string("dead owner").size());
  EXPECT_EQ(list_names(pending),
            (std::vector<std::string>{"2024-01-02_obs_raw.mp4.json.run", ours}));
  ::close(live);
}

// A new job's entry and another process parking a job of the same name can meet: in whatever
// order their steps come, the name never has two entries.
TEST(Journal, ANameNeverHasTwoEntries) {
  testing::TempDir dir;
  const std::string pending = dir.path().string();
  const std::string name = "2024-01-01_10-00-00_obs_raw.mp4";
  const Json record = {{"raw", name}};
  testing::write_file(dir / (name + ".json"), dump_line(record));
  const pid_t parker = ::fork();
  if (parker == 0) {
    // Takes the parked job and parks it again, over and over.
    for (int i = 0; i < 400; ++i) {
      std::unique_ptr<JournalEntry> entry;
      if (JournalEntry::claim(pending + "/" + name + ".json", entry) ==
          JournalEntry::Claim::taken)
        entry->park(record);
    }
    ::_exit(0);
  }
  int twice = 0;
  while (::waitpid(parker, nullptr, WNOHANG) == 0) {
    std::unique_ptr<JournalEntry> entry = JournalEntry::create(pending, name, record);
    if (!entry) continue;
    if (fs::exists(dir / (name + ".json"))) ++twice;
    entry->end();
  }
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{name + ".json"});
}

}  // namespace
}  // namespace vextrel
