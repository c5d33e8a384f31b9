/*
 * Checks how clip lengths are measured, how replays are trimmed and how clips too large to upload
 * are shrunk, along with the priority these tools run at. Some tests run the real FFmpeg on
 * generated clips; others put shell scripts on a private PATH, which print chosen output and
 * record their arguments. The PATH and the low-priority switch are state of the whole process, so
 * each change lasts for a limited scope and is undone afterwards. The clients get a local address
 * but are asked only to save and shrink, not to upload.
 */
#include "vextrel_client/ffmpeg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>

#include "ffmpeg_stand_ins.h"
#include "support/media.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "vextrel_client/library.h"
#include "vextrel_client/vextrel.h"

namespace fs = std::filesystem;

namespace vextrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::TestClient;
using testing::write_file;
using testing::write_script;

// Clips made once for the whole suite: FFmpeg's time is the slow part. These tests look at
// what FFmpeg makes, not at its priority: it runs at the normal one, so that a test machine
// busy with other work cannot hold a probe past its time-out.
class Media : public ::testing::Test {
 protected:
  void SetUp() override { set_low_priority_encoding(false); }
  // The switch outlives the test, so it is turned on again for the tests that expect low priority.
  void TearDown() override { set_low_priority_encoding(true); }
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    testing::make_clip(*dir_ / "long.mp4", 12, {"-g", "25"});  // a key frame every second
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path clip(const std::string& name) { return *dir_ / name; }
  // Owned by the suite: SetUpTestSuite creates it and TearDownTestSuite deletes it with the clips,
  // so clip() may be called only between the two.
  static TempDir* dir_;
};
TempDir* Media::dir_ = nullptr;

TEST_F(Media, ProbeMeasuresRealClipsWithFfprobeAndWithTheFfmpegFallback) {
  TempDir tools;
  // The link stands alone in its folder, so no ffprobe can be found beside this ffmpeg and the
  // fallback has to read the length.
  fs::create_symlink("/usr/bin/ffmpeg", tools / "ffmpeg");
  EXPECT_NEAR(probe_duration(clip("long.mp4").string()).value_or(-1), 12, 0.2);
  write_file(tools / "notes.txt", "not a video");
  EXPECT_EQ(probe_duration((tools / "notes.txt").string()), std::nullopt);

  ScopedEnv path("PATH", (tools / "empty").string());  // no ffprobe anywhere
  // An absent length becomes -1, which fails the comparison with a readable message instead of
  // throwing.
  EXPECT_NEAR(probe_duration(clip("long.mp4").string(), (tools / "ffmpeg").string()).value_or(-1),
              12, 0.2);
  // Without ffprobe and without a path to ffmpeg there is nothing left to measure with, even for a
  // good clip.
  EXPECT_EQ(probe_duration(clip("long.mp4").string()), std::nullopt);
  EXPECT_EQ(probe_duration(clip("long.mp4").string(), ""), std::nullopt);
}

// Surrounding white space is allowed, but nan, hexadecimal and N/A are not lengths. In FFmpeg's
// own output the first Duration counts: 00:01:02.50 gives 62.5, and 01:00:00.00 gives 3600
// although a second line says 9 seconds.
TEST(ProbeDuration, ReadsToolOutputStrictly) {
  struct Case {
    std::string ffprobe_out;  // empty: no ffprobe, the ffmpeg fallback runs
    std::string ffmpeg_err;
    std::optional<double> expected;
  } cases[] = {
      {" 12.25\n", "", 12.25},
      {"N/A", "", std::nullopt},
      {"\n", "", std::nullopt},
      {"nan", "", std::nullopt},
      {"0x1A", "", std::nullopt},
      {"", "Input #0\\n  Duration: 00:01:02.50, start: 0.0\\n", 62.5},
      {"", "  Duration: 01:00:00.00\\n  Duration: 00:00:09.00\\n", 3600},
      {"", "  Duration: N/A\\n", std::nullopt},
      {"", "  Duration: 00:00:01.2.3\\n", std::nullopt},
      {"", "caf\\351 Duration: 00:00:05.00\\n", std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    TempDir tools;
    ScopedEnv path("PATH", tools.path().string());
    if (!c.ffprobe_out.empty()) write_script(tools / "ffprobe", "printf '" + c.ffprobe_out + "'");
    // This ffmpeg writes to the error stream and exits with 1, as the real one does when it is
    // given an input but no output. The length has to be read in spite of that exit code. It lies
    // in a subfolder, away from the ffprobe on the PATH.
    write_script(tools / "bin" / "ffmpeg", "printf '" + c.ffmpeg_err + "' >&2; exit 1");
    EXPECT_EQ(probe_duration("clip.mp4", (tools / "bin" / "ffmpeg").string()), c.expected)
        << c.ffprobe_out << c.ffmpeg_err;
  }
}

// The PATH leads nowhere, so only the folder of the given ffmpeg can supply ffprobe. No ffmpeg
// file is created here: its path is enough for the search.
TEST(ProbeDuration, FindsFfprobeBesideTheGivenFfmpeg) {
  TempDir tools;
  ScopedEnv path("PATH", (tools / "empty").string());
  write_script(tools / "unix" / "ffprobe", "printf 41.5");
  write_script(tools / "win" / "ffprobe.exe", "printf 42.5");
  // A decoy: for ffmpeg.exe the probe with the same ending must be taken, giving 42.5 and not 1.
  write_script(tools / "win" / "ffprobe", "printf 1");
  EXPECT_EQ(probe_duration("x.mp4", (tools / "unix" / "ffmpeg").string()), 41.5);
  EXPECT_EQ(probe_duration("x.mp4", (tools / "win" / "ffmpeg.exe").string()), 42.5);
  EXPECT_EQ(probe_duration("x.mp4", (tools / "nothing" / "ffmpeg").string()), std::nullopt);
}

TEST_F(Media, RealTrimCutsTheEndAndShortReplaysAreCopied) {
  TestClient t("http://127.0.0.1:1");
  // Five of twelve seconds are asked for. The result may be somewhat shorter than 5 seconds but
  // not longer.
  SaveRawResult cut = t.client().save_raw(clip("long.mp4").string(), 5, "obs", "/usr/bin/ffmpeg");
  EXPECT_TRUE(cut.trimmed);
  EXPECT_GT(cut.duration, 3.5);
  EXPECT_LE(cut.duration, 5);
  EXPECT_LT(fs::file_size(cut.raw), fs::file_size(clip("long.mp4")));

  // Asking for the whole length leaves nothing to cut, so the raw clip has the same size as the
  // replay.
  SaveRawResult whole =
      t.client().save_raw(clip("long.mp4").string(), 12, "obs", "/usr/bin/ffmpeg");
  EXPECT_FALSE(whole.trimmed);
  EXPECT_NEAR(whole.duration, 12, 0.2);
  EXPECT_EQ(fs::file_size(whole.raw), fs::file_size(clip("long.mp4")));
}

// The expected rates match bytes * 8 / seconds / 1000 * 0.85 - 128, rounded down. For 99614720
// bytes and 60 s that is 13281.96 * 0.85 - 128 = 11161.67, so 11161. Long clips give zero or less:
// 5300 s yields -0.19, rounded down to -1. The function returns such values as they are; refusing
// them is left to the shrink.
TEST(ShrinkKbps, FollowsTheRateFormulaWithoutFloor) {
  struct Case {
    long long max_bytes;
    double duration;
    long long kbps;
  } cases[] = {{99614720, 60, 11161},
               {99614720, 120, 5516},
               {99614720, 5252, 0},
               {99614720, 5300, -1},
               {1000, 120, -128}};
  for (const auto& c : cases) EXPECT_EQ(shrink_kbps(c.max_bytes, c.duration), c.kbps) << c.duration;
}

TEST(Shrink, SizeLimitAndMissingFfmpeg) {
  TestClient t("http://127.0.0.1:1");
  const std::string raw = (t.dir() / "x_raw.mp4").string();
  write_file(raw, "");
  fs::resize_file(raw, MAX_BYTES_DEFAULT);  // sparse: no disk space used
  // A clip of exactly the limit may be sent as it is, so its own path comes back and the missing
  // ffmpeg does not matter.
  EXPECT_EQ(t.client().shrink_if_needed(raw, MAX_BYTES_DEFAULT, ""), raw);

  // One byte more needs a shrink, and the empty ffmpeg path then leads to the 413.
  fs::resize_file(raw, MAX_BYTES_DEFAULT + 1);
  try {
    t.client().shrink_if_needed(raw, MAX_BYTES_DEFAULT, "");
    ADD_FAILURE() << "expected a 413";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 413);
    EXPECT_STREQ(e.what(), "HTTP 413: clip is over 95 MB and ffmpeg isn't installed to shrink it");
  }
}

TEST(Shrink, RunsFfmpegWithTheRateArgumentsAndReportsFailure) {
  TestClient t("http://127.0.0.1:1");
  TempDir tools;
  ScopedEnv path("PATH", tools.path().string());
  const std::string raw = (t.dir() / "2024_obs_raw.mp4").string();
  write_file(raw, "");
  fs::resize_file(raw, 10000000);  // sparse

  fake_tools(tools.path(), "", "120", 10, 0);
  std::string sent = t.client().shrink_if_needed(raw, 8000000, (tools / "ffmpeg").string());
  EXPECT_EQ(sent, (t.dir() / "2024_obs_raw.upload.mp4").string());
  // The rate is 8000000 * 8 / 120 / 1000 * 0.85 - 128 = 325.3, so 325k. The maximum rate is the
  // same and the buffer is twice as large; the 128 taken off is the audio rate.
  EXPECT_EQ(
      recorded_args(tools.path()),
      (std::vector<std::string>{
          "-v",   "error",    "-y",      "-i",       raw,    "-vf",  "scale=-2:'min(1080,ih)'",
          "-c:v", "libx264",  "-preset", "veryfast", "-b:v", "325k", "-maxrate",
          "325k", "-bufsize", "650k",    "-c:a",     "aac",  "-b:a", "128k",
          sent}));

  fake_tools(tools.path(), "", "N/A", 10, 1);  // unknown length counts as 60 s
  EXPECT_THROW(t.client().shrink_if_needed(raw, 6000000, (tools / "ffmpeg").string()), ShrinkError);
  // Element 12 is the value after "-b:v". The script records its arguments before it exits, so
  // they can be read although the run failed. 6000000 bytes over 60 s give 800 * 0.85 - 128 = 552.
  EXPECT_EQ(recorded_args(tools.path())[12], "552k");
  // A program that cannot be started is reported with the same error type as one that fails.
  EXPECT_THROW(t.client().shrink_if_needed(raw, 6000000, (tools / "missing").string()),
               ShrinkError);
}

TEST(Shrink, ARateBelowTheFloorEndsWithTooLargeInsteadOfRunningFfmpeg) {
  TestClient t("http://127.0.0.1:1");
  TempDir tools;
  ScopedEnv path("PATH", tools.path().string());
  const std::string raw = (t.dir() / "2024_obs_raw.mp4").string();
  write_file(raw, "");
  // Larger than the limits in the table, so no case can pass by simply returning the raw clip.
  fs::resize_file(raw, 200000000);  // sparse
  struct Case {
    long long max_bytes;
    const char* duration;             // as ffprobe reports it
    // The floor shows between two rows: 3800000 bytes over 60 s give 302 and are accepted, while
    // 3700000 bytes give 291 and are refused.
    std::optional<std::string> rate;  // nothing: refused as too large
  } cases[] = {
      {99614720, "60", "11161k"},  // the default limit, a minute
      {99614720, "5300", {}},      // a negative rate
      {99614720, "5252", {}},      // a zero rate
      {3800000, "60", "302k"},     // just above the floor
      {3700000, "60", {}},         // just below it
      {1000, "120", {}},           // a tiny limit
      {0, "N/A", {}},              // nothing may be sent at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_bytes) + " bytes, " + c.duration + " s");
    // The record of the previous case has to go first, or it would look as if ffmpeg had run in
    // this one. Removing a file that is not there is no error.
    fs::remove(tools / "args");
    fake_tools(tools.path(), "", c.duration, 10, 0);
    if (c.rate) {
      t.client().shrink_if_needed(raw, c.max_bytes, (tools / "ffmpeg").string());
      EXPECT_EQ(recorded_args(tools.path())[12], *c.rate);
      continue;
    }
    try {
      t.client().shrink_if_needed(raw, c.max_bytes, (tools / "ffmpeg").string());
      ADD_FAILURE() << "expected a refusal";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), 413);
      // The limit is shown in whole units of 1048576 bytes, rounded down: 3700000 reads as 3 MB
      // and 1000 as 0 MB.
      EXPECT_EQ(e.error_value(), "clip is over " + std::to_string(c.max_bytes / 1048576) +
                                     " MB and too large to send even when shrunk");
    }
    EXPECT_FALSE(fs::exists(tools / "args")) << "ffmpeg must not run";
  }
}

TEST_F(Media, RealFfmpegShrinkMakesTheClipFit) {
  TestClient t("http://127.0.0.1:1");
  const fs::path raw = t.dir() / "big_raw.mp4";
  testing::make_clip(raw, 4, {"-b:v", "2M"}, "320x180");
  const auto size = static_cast<long long>(fs::file_size(raw));
  // Half the real size forces a shrink. A clip of about 1000000 bytes would leave 500000 * 8 / 4 /
  // 1000 * 0.85 - 128 = 722 kbit/s, well above the floor.
  const long long limit = size / 2;
  std::string sent = t.client().shrink_if_needed(raw.string(), limit, "/usr/bin/ffmpeg");
  EXPECT_EQ(sent, upload_copy_path(raw.string()));
  EXPECT_LE(static_cast<long long>(fs::file_size(sent)), limit);
  // The copy has to fit by its lower rate and not by losing its end.
  EXPECT_NEAR(probe_duration(sent).value_or(0), 4, 0.3);
}

// The probes, the trim and the shrink run their FFmpeg at the idle priority (nice 19, policy
// SCHED_IDLE = 5), and at this program's own with the switch off.
TEST_F(Media, FfmpegRunsAtLowPriorityUnlessTurnedOff) {
  const std::string own = testing::own_nice_and_policy();
  // If the test itself ran at idle priority, the two passes could not be told apart.
  ASSERT_NE(own, "19 5") << "this test needs to run at a normal priority";
  for (bool low : {true, false}) {
    TempDir tools;
    testing::write_priority_recorder(tools.path(), "ffmpeg", "/usr/bin/ffmpeg", tools / "log");
    testing::write_priority_recorder(tools.path(), "ffprobe", "/usr/bin/ffprobe", tools / "log");
    TestClient t("http://127.0.0.1:1");
    const fs::path raw = t.dir() / "big_raw.mp4";
    // This clip is made before the PATH leads to the recorders, so that a search of the PATH for
    // it cannot add lines to the log.
    testing::make_clip(raw, 1, {"-b:v", "2M"}, "320x180");
    ScopedEnv path("PATH", tools.path().string() + ":/usr/bin:/bin");
    set_low_priority_encoding(low);
    EXPECT_EQ(low_priority_encoding(), low);
    const std::string ff = (tools / "ffmpeg").string();
    EXPECT_TRUE(t.client().save_raw(clip("long.mp4").string(), 5, "obs", ff).trimmed);
    const auto limit = static_cast<long long>(fs::file_size(raw)) / 2;
    EXPECT_EQ(t.client().shrink_if_needed(raw.string(), limit, ff), upload_copy_path(raw.string()));
    // Turned on again before the log is checked; from here on the pass uses its own copy in low.
    set_low_priority_encoding(true);

    std::istringstream log(testing::read_file(tools / "log"));
    // A multiset, because the number of runs of each tool matters as well as its name.
    std::multiset<std::string> tools_run;
    for (std::string line; std::getline(log, line);) {
      const auto space = line.find(' ');
      tools_run.insert(line.substr(0, space));
      // A log line is the tool's name, a space, then the nice value and the policy.
      EXPECT_EQ(line.substr(space + 1), low ? "19 5" : own) << line;
    }
    // The trim and the shrink, and the probes of the replay, the raw clip and the shrunk one.
    EXPECT_EQ(tools_run.count("ffmpeg"), 2u) << low;
    EXPECT_EQ(tools_run.count("ffprobe"), 3u) << low;
  }
}

// A light run that a busy machine starves at idle priority is done once more at normal
// priority; a run that hangs at any priority still ends at its limit, after both tries.
TEST(LightTool, AStarvedLowPriorityRunIsDoneAgainAtNormalPriority) {
  TempDir tools;
  // Stands in for a probe that gets no processor while it is in the idle class.
  write_script(tools / "starved",
               "if [ \"$(/usr/bin/cut -d' ' -f41 /proc/$$/stat)\" = 5 ]; then exec sleep 30; fi\n"
               "echo \"$(/usr/bin/cut -d' ' -f41 /proc/$$/stat)\"");
  write_script(tools / "hung", "echo started >> '" + (tools / "log").string() + "'\nexec sleep 30");
  // With the switch on, the first try sleeps past its one-second limit and the second one
  // succeeds. With it off, the first try already runs at normal priority.
  for (bool low : {true, false}) {
    set_low_priority_encoding(low);
    ProcessResult done = run_light_tool({(tools / "starved").string()}, 1.0);
    EXPECT_FALSE(done.timed_out) << low;
    EXPECT_EQ(done.exit_code, 0) << low;
    // The script prints its own scheduling policy, so output other than 5 shows that the run that
    // finished was not in the idle class.
    EXPECT_NE(done.out, "5\n") << low;
  }
  set_low_priority_encoding(true);
  // The switch is on again here, which is what gives the run its second try. Each try adds one
  // line to the log before it hangs, hence two lines.
  ProcessResult hung = run_light_tool({(tools / "hung").string()}, 0.5);
  EXPECT_TRUE(hung.timed_out);
  EXPECT_EQ(testing::read_file(tools / "log"), "started\nstarted\n");
}

}  // namespace
}  // namespace vextrel
