// Saving a replay as a raw clip in the library: its names, its trim or copy, and what a
// failure leaves.
#include "vextrel_client/library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <set>

#include "ffmpeg_stand_ins.h"
#include "support/media.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "vextrel_client/ffmpeg.h"
#include "vextrel_client/vextrel.h"

namespace fs = std::filesystem;

namespace vextrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::TestClient;
using testing::write_file;
using testing::write_script;

TEST(SaveRaw, TrimOrCopyFollowsTheMeasuredLength) {
  struct Case {
    std::string source, raw;  // what ffprobe says
    int trim_size, trim_code;
    bool trimmed;
    double duration;
  } cases[] = {
      {"60.4", "", 0, 0, false, 60.4},        // within half a second: copied
      {"60.6", "59.8", 2000, 0, true, 59.8},  // trimmed, shorter than asked
      {"60.6", "60.3", 2000, 0, true, 60},    // never longer than asked
      {"N/A", "N/A", 2000, 0, true, 60},      // unknown length: trim anyway
      {"N/A", "", 1000, 0, false, 60},        // 1000 bytes is not a clip
      {"90", "", 5000, 1, false, 90},         // ffmpeg failed: the whole replay
      {"0", "", 0, 0, false, 60},             // measured as zero: copied, asked length
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + std::to_string(c.trim_size));
    TestClient t("http://127.0.0.1:1");
    TempDir tools;
    fake_tools(tools.path(), c.source, c.raw, c.trim_size, c.trim_code);
    ScopedEnv path("PATH", tools.path().string());
    // The replay is filled with 'r' and a trimmed clip with NUL bytes, so the content alone tells
    // a copy from a trim.
    write_file(tools / "replay.mp4", std::string(3000, 'r'));

    SaveRawResult r = t.client().save_raw((tools / "replay.mp4").string(), 60, "obs",
                                          (tools / "ffmpeg").string());
    EXPECT_EQ(r.trimmed, c.trimmed);
    EXPECT_DOUBLE_EQ(r.duration, c.duration);
    const bool tried = fs::exists(tools / "args");
    EXPECT_EQ(tried, c.trim_size > 0);
    if (tried) {
      // ffmpeg writes the clip under its working name; it is moved into place whole.
      EXPECT_EQ(recorded_args(tools.path()),
                trim_args((tools / "replay.mp4").string(), 60, raw_temp_path(r.raw)));
    }
    std::string content = testing::read_file(r.raw);
    EXPECT_EQ(content, c.trimmed ? std::string(c.trim_size, '\0') : std::string(3000, 'r'));
    // The line is due only when a trim was attempted and its output rejected, as with the
    // 1000-byte clip and the failing exit code. A replay that is short enough is copied silently.
    bool logged = !t.logs().empty() &&
                  t.logs()[0] == "Vextrel: local trim failed, uploading full buffer (server trims)";
    EXPECT_EQ(logged, c.trim_size > 0 && !c.trimmed);
    // A single entry means the working file is gone too, whether it was moved into place or given
    // up.
    EXPECT_EQ(testing::list_names(t.dirs().raw).size(), 1u);
  }
}

TEST(SaveRaw, WithoutFfmpegCopiesKeepingTimeAndPermissions) {
  TestClient t("http://127.0.0.1:1");
  TempDir src;
  // This folder is never created, so a search along PATH finds no ffmpeg.
  ScopedEnv path("PATH", (src / "empty").string());
  write_file(src / "replay.mp4", "video bytes");
  fs::permissions(src / "replay.mp4",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A time 30 hours back cannot be mistaken for that of a freshly written copy.
  auto old = fs::last_write_time(src / "replay.mp4") - std::chrono::hours(30);
  fs::last_write_time(src / "replay.mp4", old);

  // An empty ffmpeg path and no path at all must both end in a plain copy.
  for (const std::optional<std::string>& ffmpeg :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    SaveRawResult r = t.client().save_raw((src / "replay.mp4").string(), 45, "", ffmpeg);
    EXPECT_FALSE(r.trimmed);
    EXPECT_EQ(r.duration, 45);
    EXPECT_EQ(testing::read_file(r.raw), "video bytes");
    EXPECT_EQ(fs::last_write_time(r.raw), old);
    EXPECT_EQ(fs::status(r.raw).permissions(), fs::status(src / "replay.mp4").permissions());
    // An empty scene becomes "clip". Only part of the name is checked because the first pass's
    // clip is still there, and the second may get a number if both fall in the same second.
    EXPECT_THAT(fs::path(r.raw).filename().string(), ::testing::HasSubstr("_clip_raw"));
  }
  EXPECT_TRUE(fs::exists(src / "replay.mp4"));
}

TEST(SaveRaw, NamesAreDatedInLocalTimeAndNeverShared) {
  std::vector<std::string> names;
  {
    ScopedEnv tz("TZ", "UTC");
    // The C library has to reread TZ after the change, or the stamp could still follow the
    // machine's own zone.
    tzset();
    TestClient t("http://127.0.0.1:1");
    TempDir src;
    write_file(src / "replay.mp4", "v");
    // The fraction is cut off, not rounded: .9 still gives second 20.
    const double now = 1700000000.9;  // 2023-11-14 22:13:20 UTC
    for (const char* scene : {"Main Scene #2", "Main Scene #2", "Main Scene #2", ""})
      names.push_back(
          fs::path(t.client().save_raw((src / "replay.mp4").string(), 60, scene, "", now).raw)
              .filename()
              .string());
  }
  // The scope above has put the old TZ back; this makes the C library follow it again for later
  // tests.
  tzset();
  EXPECT_EQ(names, (std::vector<std::string>{"2023-11-14_22-13-20_Main_Scene_2_raw.mp4",
                                             "2023-11-14_22-13-20_Main_Scene_2_raw-2.mp4",
                                             "2023-11-14_22-13-20_Main_Scene_2_raw-3.mp4",
                                             "2023-11-14_22-13-20_clip_raw.mp4"}));
}

// Two different file names can still reduce to one base name, so a free file name is not enough.
// In the third case the second "obs" would become "obs_raw-2.mp4", but its base "obs-2" already
// belongs to "obs-2_raw.mp4", so the number goes on to 3. The last case meets the same clash from
// the other side.
TEST(SaveRaw, EveryRawClipOfOneSecondGetsABaseNameOfItsOwn) {
  struct Case {
    std::vector<const char*> scenes;  // saved in this order within one second
    std::vector<std::string> names;   // the raw clips' names after the stamp and "_"
  } cases[] = {
      {{"obs", "obs"}, {"obs_raw.mp4", "obs_raw-2.mp4"}},
      {{"a_raw.mp4", "a"}, {"a_raw.mp4_raw.mp4", "a_raw.mp4"}},
      // "obs-2_raw.mp4" and "obs_raw-2.mp4" would share the base "obs-2".
      {{"obs-2", "obs", "obs"}, {"obs-2_raw.mp4", "obs_raw.mp4", "obs_raw-3.mp4"}},
      {{"obs", "obs", "obs-2"}, {"obs_raw.mp4", "obs_raw-2.mp4", "obs-2_raw-2.mp4"}},
  };
  // Held by pointer so that the old TZ can be restored before the closing tzset, which would
  // otherwise still read UTC.
  auto tz = std::make_unique<ScopedEnv>("TZ", "UTC");
  tzset();
  const double now = 1700000000.9;
  const std::string stamp = "2023-11-14_22-13-20_";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.scenes));
    TestClient t("http://127.0.0.1:1");
    TempDir src;
    write_file(src / "replay.mp4", "v");
    std::vector<std::string> names;
    std::set<std::string> bases;
    for (const char* scene : c.scenes) {
      const std::string raw =
          t.client().save_raw((src / "replay.mp4").string(), 60, scene, "", now).raw;
      names.push_back(fs::path(raw).filename().string().substr(stamp.size()));
      // The set drops duplicates, so a shared base shows up as a set smaller than the list of
      // scenes.
      bases.insert(clip_base_name(raw));
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(bases.size(), c.scenes.size()) << "two raw clips share a base name";
  }
  tz.reset();
  tzset();
}

TEST(SaveRaw, MoveTakesTheReplayAway) {
  TestClient t("http://127.0.0.1:1");
  TempDir src;
  write_file(src / "replay.mp4", "moved");
  // The final argument asks for a move; the braces before it leave the time unset.
  SaveRawResult r = t.client().save_raw((src / "replay.mp4").string(), 30, "meld", "", {}, true);
  EXPECT_FALSE(fs::exists(src / "replay.mp4"));
  EXPECT_EQ(testing::read_file(r.raw), "moved");
}

TEST(SaveRaw, FailuresLeaveNoRawClipBehind) {
  TempDir src;
  write_file(src / "replay.mp4", "v");
  fs::create_directories(src / "a-folder");
  {
    TestClient t("http://127.0.0.1:1");
    // A replay that is a folder cannot be copied.
    EXPECT_THROW(t.client().save_raw((src / "a-folder").string(), 60, "obs", ""),
                 fs::filesystem_error);
    // Neither a partial copy nor an empty file holding the name may remain.
    EXPECT_THAT(testing::list_names(t.dirs().raw), ::testing::IsEmpty());
    // A vanished replay neither.
    EXPECT_ANY_THROW(t.client().save_raw((src / "gone.mp4").string(), 60, "obs", ""));
    EXPECT_THAT(testing::list_names(t.dirs().raw), ::testing::IsEmpty());
  }
  {
    TestClient t("http://127.0.0.1:1");
    // A plain file in the raw folder's place keeps the folder from being created.
    write_file(t.root() / "Vextrel" / "raw", "a file where the folder should be");
    EXPECT_ANY_THROW(t.client().save_raw((src / "replay.mp4").string(), 60, "obs", ""));
  }
  EXPECT_TRUE(fs::exists(src / "replay.mp4"));
}

}  // namespace
}  // namespace vextrel
