/*
 * Tests the way from an upload to finished clips, first the planning and then whole runs. The
 * planning tests compare plan_parts, plan_segments and escape_filter_value with worked tables and
 * a small model of how FFmpeg picks frames. The blur test renders the filter graph in both of its
 * forms and measures how alike they are. The fixture tests run the formatter on the shared
 * uploads, then read the clips back with FFmpeg's tools and look at which files are left. Two of
 * them use a second thread, to change the frame statistics or to ask for a stop while format() is
 * at work.
 */
#include "vextrel_service/formatter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "formatter_fixture.h"
#include "service_helpers.h"
#include "support/temp_dir.h"

namespace vextrel::service {
namespace {

using vextrel::service::testing::make_video;
using vextrel::service::testing::probe_video;
using vextrel::service::testing::TestVideo;
using vextrel::testing::TempDir;
using vextrel::service::testing::files_in;
using vextrel::service::testing::FormatterTest;

// Apart from the empty upload, the expected parts reach the very end of the video: for 130 s with
// the last 120 kept, they start at 130 - 120 = 10 and are 120 / 2 = 60 long, ending at 70 and 130.
TEST(PlanParts, SplitsLongVideosIntoEqualPartsOfAtMostTheLimit) {
  struct Case {
    double duration;
    int keep_last;
    std::vector<std::pair<double, double>> parts;  // start, length
  } cases[] = {
      {30, 0, {{0, 30}}},
      {60, 0, {{0, 60}}},
      {60.9, 0, {{0.9, 60}}},  // within a second of the limit: one clip, the start cut off
      {61.5, 0, {{0, 30.75}, {30.75, 30.75}}},
      {150, 0, {{0, 50}, {50, 50}, {100, 50}}},
      {90, 30, {{60, 30}}},            // only the last 30 s are kept
      {90, 200, {{0, 45}, {45, 45}}},  // keeping more than there is keeps everything
      {130, 120, {{10, 60}, {70, 60}}},
      {0, 0, {}},
  };
  for (const auto& c : cases) {
    auto parts = plan_parts(c.duration, c.keep_last, 60);
    // Must stop the test on a mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(parts.size(), c.parts.size()) << c.duration << " keep " << c.keep_last;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_NEAR(parts[i].first, c.parts[i].first, 1e-9) << c.duration;
      EXPECT_NEAR(parts[i].second, c.parts[i].second, 1e-9) << c.duration;
      // No tolerance here, unlike the checks above: a part even slightly over 60 s would break the
      // limit.
      EXPECT_LE(parts[i].second, 60.0);
    }
  }
}

// The frames FFmpeg takes for `-ss start -t length` before its input, from a video whose
// frame i is at offset + i / fps: those at or after the start, and less than `length` after
// the first of them.
std::vector<long> frames_taken(const Segment& s, double fps, double offset, long total) {
  std::vector<long> out;
  for (long i = 0; i < total; ++i) {
    const double t = offset + static_cast<double>(i) / fps;
    if (t < s.start) continue;
    // The length counts from the first frame taken, not from s.start. With start 10, offset 0.033
    // and the NTSC rate, the first frame is number 299 at about 10.0096 s, so a length of 50
    // reaches to about 60.0096 s. Times rise with i, so the loop can end at the first frame beyond
    // that.
    if (!out.empty() && t - (offset + static_cast<double>(out.front()) / fps) >= s.length) break;
    out.push_back(i);
  }
  return out;
}

TEST(PlanSegments, RunsTogetherTakeExactlyTheFramesOfOneRunEachOnce) {
  struct Case {
    double start, length, fps, offset;
    int count;
    std::size_t runs;
  } cases[] = {
      {0, 60, 30, 0, 2, 2},
      {0, 6, 30, 0, 3, 3},
      {0.9, 60, 30, 0, 2, 2},                 // a start between two frames
      {10, 50, 30000.0 / 1001, 0.033, 4, 4},  // NTSC rate, the picture starting late
      {30.75, 30.75, 2, 0, 3, 3},
      {0, 2, 60, 0, 5, 5},
      {0, 0.1, 30, 0, 8, 3},  // no more runs than frames
      {0, 6, 30, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " +" + std::to_string(c.length) + " at " +
                 std::to_string(c.fps));
    // The model video goes on for 5 s after the part, so a last run that takes too many frames
    // shows up instead of being cut off by the end of the video. For 6 s at 30 frames a second
    // that is 330 frames, of which the part takes 180.
    const long total = static_cast<long>((c.start + c.length + 5) * c.fps);
    const auto whole = frames_taken({c.start, c.length}, c.fps, c.offset, total);
    const auto segments = plan_segments(c.start, c.length, c.fps, c.offset, c.count);
    // 0.1 s at 30 frames a second holds frames 0, 1 and 2, so asking for 8 runs gives 3.
    ASSERT_EQ(segments.size(), c.runs);
    std::vector<long> joined;
    for (const auto& s : segments) {
      auto taken = frames_taken(s, c.fps, c.offset, total);
      EXPECT_FALSE(taken.empty());
      joined.insert(joined.end(), taken.begin(), taken.end());
    }
    // The runs' frames are joined in order without sorting, so a frame lost, taken twice or out of
    // place at a boundary makes the lists differ.
    EXPECT_EQ(joined, whole);
  }
  // Without a known constant rate the part is one run.
  auto one = plan_segments(3, 20, std::nullopt, 0, 4);
  // Four runs were asked for, but without a rate there are no frame times to cut between, so start
  // and length come back unchanged.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].start, 3);
  EXPECT_EQ(one[0].length, 20);
}

// A quote or colon is special in an option's value and gets a backslash there; the graph level
// then escapes that backslash again, and the quote as well. So a quote ends up behind three
// backslashes and a colon behind two, while a comma, special only to the graph, has one.
TEST(EscapeFilterValue, EscapesForTheOptionAndThenForTheGraph) {
  // The example of FFmpeg's own documentation on filter graph escaping.
  EXPECT_EQ(escape_filter_value("this is a 'string': may contain one, or more, special characters"),
            R"(this is a \\\'string\\\'\\: may contain one\, or more\, special characters)");
  EXPECT_EQ(escape_filter_value("/usr/share/fonts/a.ttf"), "/usr/share/fonts/a.ttf");
  // Brackets and semicolons matter only to the graph, hence a single backslash each.
  EXPECT_EQ(escape_filter_value("[x];y"), R"(\[x\]\;y)");
}


TEST_F(FormatterTest, EveryLayoutAndStyleGivesAVerticalH264ClipWithSound) {
  ASSERT_FALSE(fonts.fonts().empty()) << "no fonts installed (fonts-dejavu-core)";
  struct Case {
    std::string input, layout, style;
    double seconds;
  } cases[] = {
      {"wide.mp4", "crop", "plain", 3},
      {"wide.mp4", "blur", "title", 3},
      {"wide.mp4", "fit", "title", 3},
      {"tall_silent.mp4", "blur", "plain", 2},  // no sound in: silence out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " " + c.layout + " " + c.style);
    // The cases share one output folder, so each clip is checked before the next one is made.
    FormatResult result = formatter.format(job(c.input, c.layout, c.style));
    ASSERT_EQ(result.status, "done") << result.error;
    ASSERT_EQ(result.parts.size(), 1u);
    // A clip that is the only part keeps its title without a "(1/1)".
    EXPECT_EQ(result.parts[0].title, "@streamer - a title");
    auto info = probe_video(result.parts[0].file);
    EXPECT_EQ(info.width, 1080);
    EXPECT_EQ(info.height, 1920);
    EXPECT_EQ(info.video_codec, "h264");
    EXPECT_EQ(info.audio_codec, "aac");
    EXPECT_NEAR(info.duration, c.seconds, 0.3);
    EXPECT_NEAR(result.parts[0].duration, info.duration, 0.01);
    EXPECT_FALSE(std::filesystem::exists(result.parts[0].file.string() + ".part"));
  }
}

// While OBS keeps missing frames, the encodes go only for the pacing's floor of each cycle,
// paused the rest of it, and still make the clip.
TEST_F(FormatterTest, EncodesPacedDownToTheirFloorStillMakeTheClip) {
  // Plain variables are enough in this test: its main thread uses missed and lowest only before
  // the second thread starts or after it is joined.
  long long missed = 0, total = 0;
  RunPacingSettings pacing_settings;
  pacing_settings.pacer.period = 0.2;
  // At the floor the encodes go for a quarter of each cycle, 0.05 out of 0.2.
  pacing_settings.pacer.min_share = 0.25;
  auto pacing = std::make_shared<RunPacing>(
      [&]() -> std::optional<ObsFrameStats> {
        total += 30;
        return ObsFrameStats{20, missed, total, 0, total, 1000.0 / 30};
      },
      pacing_settings);
  pacing->tick();  // OBS alone, missing nothing
  // From here on it misses more frames between two readings each time, more than it ever
  // did before with the runs paused.
  std::atomic<bool> done = false;
  double lowest = 1;
  std::thread readings([&] {
    for (long long more = 1; !done; ++more) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Adds 2, 4, 6 and so on, so missed stands at 2, 6, 12 while the callback adds 30 to total
      // at each reading.
      missed += 2 * more;
      pacing->tick();
      lowest = std::min(lowest, pacing->share());
    }
  });
  FormatterSettings settings{"ffmpeg", "ffprobe", "ultrafast", 2, 300, 60, 600};
  settings.pacing = pacing;
  FormatResult result = Formatter(settings).format(job("wide.mp4"));
  // Ends the loop in the other thread, without which join() would wait for ever. The assertions
  // come after the join because an early return with the thread still joinable would terminate the
  // program.
  done = true;
  readings.join();
  ASSERT_EQ(result.status, "done") << result.error;
  EXPECT_EQ(probe_video(result.parts.at(0).file).height, 1920);
  // lowest starts at 1 and stays there if the share never fell, in which case the clip above would
  // prove nothing about pacing.
  EXPECT_LT(lowest, 1.0) << "the encodes were not seen going while OBS missed frames";
}

// The blur layout stacks the blurred bands with the picture when the picture's size is
// known; for every shape of picture that must look like the picture laid over a whole
// blurred frame, at the frame's size.
TEST(BlurLayout, StackedBandsLookLikeThePictureOverAWholeBlurredFrame) {
  TempDir work;
  // Wide, 4:3, tall, exactly the frame's shape, one band of 2 rows, bands beside, a sliver.
  const std::pair<int, int> sizes[] = {{1280, 720}, {640, 480}, {360, 1000}, {540, 960},
                                       {1080, 1918}, {1000, 1920}, {3000, 200}};
  // The frame is 1080x1920. 540x960 doubles to exactly that, 1080x1918 leaves 2 rows, 1000x1920
  // leaves 40 columns on each side, and 3000x200 shrinks to a strip 1080 wide and 72 high.
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    // The width alone makes the name unique, since no two sizes in the list share one.
    const auto source = work / ("source_" + std::to_string(w) + ".mkv");
    ProcessOptions o;
    o.timeout = 120;
    // 0.2 s at 5 frames a second is a single frame. It is stored losslessly here and the renders
    // are raw video, so encoder losses don't blur the comparison.
    auto made = run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
                                 ":rate=5:duration=0.2",
                             "-c:v", "ffv1", source.string()},
                            o);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // Without a size the graph lays the picture over a whole blurred frame, which serves as the
    // reference; with one it stacks the bands.
    auto render = [&](const std::optional<std::pair<int, int>>& size, const std::string& name) {
      const auto out = work / name;
      auto run = run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source.string(),
                              "-filter_complex", filter_graph("blur", "plain", "", "", 64, size),
                              "-map", "[v]", "-c:v", "rawvideo", "-f", "nut", out.string()},
                             o);
      EXPECT_EQ(run.exit_code, 0) << run.err;
      return out;
    };
    const auto overlaid = render(std::nullopt, "overlaid.nut");
    const auto stacked = render(std::make_pair(w, h), "stacked.nut");
    auto info = probe_video(stacked);
    EXPECT_EQ(info.width, 1080);
    EXPECT_EQ(info.height, 1920);
    // The ssim filter logs its summary at the info level on stderr, so "-v error" as in the other
    // runs would hide it.
    auto ssim = run_process({"ffmpeg", "-nostdin", "-v", "info", "-i", stacked.string(), "-i",
                             overlaid.string(), "-lavfi", "ssim", "-f", "null", "-"},
                            o);
    const auto at = ssim.err.find("All:");
    ASSERT_NE(at, std::string::npos) << ssim.err;
    // Skips the four characters of "All:"; stod stops at the blank after the number. Identical
    // pictures score 1.
    EXPECT_GT(std::stod(ssim.err.substr(at + 4)), 0.99) << ssim.err.substr(at);
  }
}

TEST_F(FormatterTest, ALongUploadBecomesSeveralClipsOfAtMostSixtySeconds) {
  FormatResult result = formatter.format(job("long.mp4", "crop", "plain"));
  ASSERT_EQ(result.status, "done") << result.error;
  ASSERT_EQ(result.parts.size(), 2u);
  double total = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    auto info = probe_video(result.parts[i].file);
    EXPECT_EQ(info.height, 1920);
    EXPECT_EQ(info.audio_codec, "aac");
    EXPECT_LE(info.duration, 60.1);
    // 61.5 s are shared out evenly, 30.75 s each, rather than as 60 s and a rest of 1.5 s.
    EXPECT_NEAR(info.duration, 30.75, 0.3);
    total += info.duration;
  }
  EXPECT_NEAR(total, 61.5, 0.5);
  EXPECT_NE(result.parts[0].file, result.parts[1].file);
  EXPECT_EQ(result.parts[0].title, "@streamer - a title (1/2)");
  EXPECT_EQ(result.parts[1].title, "@streamer - a title (2/2)");
}

TEST_F(FormatterTest, KeepLastKeepsOnlyTheEndOfTheUpload) {
  FormatJob j = job("wide.mp4");
  j.keep_last = 1;
  FormatResult result = formatter.format(j);
  ASSERT_EQ(result.status, "done") << result.error;
  ASSERT_EQ(result.parts.size(), 1u);
  EXPECT_NEAR(probe_video(result.parts[0].file).duration, 1.0, 0.2);
}

TEST_F(FormatterTest, UnusableUploadsEndFailedOrForReviewWithAReadableReason) {
  struct Case {
    std::string input, status, error_part;
  } cases[] = {
      {"garbage.mp4", "failed", "not a video that FFmpeg can read"},
      {"sound_only.m4a", "needs_review", "no video picture"},
      {"missing.mp4", "failed", "not a video that FFmpeg can read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    FormatResult result = formatter.format(job(c.input));
    // An upload that FFmpeg can't read is failed; one that reads well but has no picture, or is
    // too long as below, needs a review.
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.error.find(c.error_part), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find(dir->path().string()), std::string::npos)
        << "no path of the service reaches a client: " << result.error;
    EXPECT_TRUE(result.parts.empty());
  }
  FormatterSettings settings = formatter.settings();
  // wide.mp4 lasts 3 s, so a limit of 1 s turns it down.
  settings.max_source_seconds = 1;
  FormatResult too_long = Formatter(settings).format(job("wide.mp4"));
  EXPECT_EQ(too_long.status, "needs_review");
  EXPECT_NE(too_long.error.find("at most 1 s"), std::string::npos) << too_long.error;
}

TEST_F(FormatterTest, TitlesWorkInFoldersWithCharactersThatFFmpegTreatsSpecially) {
  FormatJob j = job("moving.mp4", "crop", "title");
  // The C++ literal ends in one real backslash, which would escape whatever follows the path if it
  // were not itself escaped.
  j.out_dir = out.path() / "it's: a [weird], folder; really\\";
  // FFmpeg's drawtext can expand %{pts} to the frame's time. The checks below show that such a
  // title doesn't break the graph, not how it looks.
  j.title = "50% off: 'quotes' and \\ %{pts}";
  FormatterSettings settings = formatter.settings();
  settings.parallel_runs = 2;  // the runs' list of files is in that folder too
  FormatResult result = Formatter(settings).format(j);
  ASSERT_EQ(result.status, "done") << result.error;
  EXPECT_EQ(probe_video(result.parts.at(0).file).height, 1920);
}

// Each frame's timestamp, duration and checksum, as FFmpeg's framemd5 gives them.
struct FrameLine {
  // pts and duration count in the stream's time base, not in seconds.
  long pts = 0;
  long duration = 0;
  std::string md5;
};

std::vector<FrameLine> video_frames(const std::filesystem::path& file) {
  ProcessOptions o;
  o.timeout = 120;
  auto run = run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0",
                          "-f", "framemd5", "-"},
                         o);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<FrameLine> out;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    // framemd5 starts with header lines marked "#"; the frame lines after them hold stream, dts,
    // pts, duration, size and checksum, separated by commas.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string stream, dts, pts, duration, size, md5;
    std::getline(fields, stream, ',');
    std::getline(fields, dts, ',');
    std::getline(fields, pts, ',');
    std::getline(fields, duration, ',');
    std::getline(fields, size, ',');
    // Unlike getline, >> drops the padding before the checksum; stol below skips it for the
    // numbers.
    fields >> md5;
    out.push_back({std::stol(pts), std::stol(duration), md5});
  }
  return out;
}

// The length of each stream of a file, video first.
std::pair<double, double> stream_lengths(const std::filesystem::path& file) {
  ProcessOptions o;
  o.timeout = 60;
  auto run = run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,duration",
                          "-of", "json", file.string()},
                         o);
  // -1 stands for a stream that the file doesn't have.
  std::pair<double, double> out{-1, -1};
  const Json info = parse_json(run.out);
  for (const auto& s : info["streams"]) {
    // ffprobe writes durations as JSON strings, hence the stod. Any stream that isn't video lands
    // in second.
    const double d = std::stod(s.value("duration", "-1"));
    (s.value("codec_type", "") == "video" ? out.first : out.second) = d;
  }
  return out;
}


TEST_F(FormatterTest, RunsTogetherJoinIntoTheFramesOfOneRunWithoutASeam) {
  FormatterSettings one = formatter.settings();
  one.parallel_runs = 1;
  FormatterSettings three = formatter.settings();
  three.parallel_runs = 3;
  std::vector<std::vector<FrameLine>> made;
  for (const auto& settings : {one, three}) {
    FormatResult result = Formatter(settings).format(job("moving.mp4", "blur", "title"));
    ASSERT_EQ(result.status, "done") << result.error;
    ASSERT_EQ(result.parts.size(), 1u);
    // Only the finished clip may remain: the pieces of the three runs and their list have to be
    // gone.
    EXPECT_EQ(files_in(out.path() / "out"), std::set<std::string>{"part_1.mp4"});
    auto [video, audio] = stream_lengths(result.parts[0].file);
    EXPECT_NEAR(video, 6.0, 0.001);
    EXPECT_NEAR(audio, video, 0.03);  // within an AAC frame
    made.push_back(video_frames(result.parts[0].file));
    // Both settings write part_1.mp4 to this folder, so it is emptied once the frames are read;
    // otherwise the second round could find the first one's clip.
    std::filesystem::remove_all(out.path() / "out");
  }
  const auto& joined = made[1];
  ASSERT_EQ(made[0].size(), 150u);
  ASSERT_EQ(joined.size(), made[0].size());
  for (std::size_t i = 1; i < joined.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    // Evenly timed and each a new picture: nothing shown twice or skipped at the joins
    // (after frames 50 and 100).
    EXPECT_EQ(joined[i].pts - joined[i - 1].pts, joined[i - 1].duration);
    // Times are compared with the single run, but checksums only between neighbours, as a lossy
    // encoder started at another frame needn't give the same pixels.
    EXPECT_EQ(joined[i].pts, made[0][i].pts);
    EXPECT_NE(joined[i].md5, joined[i - 1].md5);
  }
}

TEST_F(FormatterTest, AStopDuringAPartLeavesOnlyTheFinishedParts) {
  FormatterSettings settings = formatter.settings();
  settings.parallel_runs = 3;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  // Asks to stop once the first part's runs have started.
  std::thread asker([&] {
    // The list of runs exists only while a part is made in several runs. Checking done as well
    // ends the wait if format() returns before the file is seen.
    while (!done && !std::filesystem::exists(out.path() / "out" / "part_1.runs.txt"))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop = true;
  });
  FormatResult result = Formatter(settings).format(job("long.mp4"), &stop);
  done = true;
  asker.join();
  EXPECT_TRUE(result.interrupted);
  // The first part was finished and stays on disk, yet an interrupted result lists no parts, so a
  // caller can't learn of the file from it.
  EXPECT_TRUE(result.parts.empty());
  EXPECT_EQ(files_in(out.path() / "out"), std::set<std::string>{"part_1.mp4"});
}

TEST_F(FormatterTest, AStopRequestLeavesTheClipUnfinished) {
  // Already set before format() is called, so the request has to be noticed without any run having
  // to be stopped halfway.
  std::atomic<bool> stop{true};
  FormatResult result = formatter.format(job("wide.mp4"), &stop);
  EXPECT_TRUE(result.interrupted);
  EXPECT_TRUE(result.parts.empty());
  // An interrupted clip is neither done nor failed and its status stays empty, so callers have to
  // look at interrupted first.
  EXPECT_EQ(result.status, "");
}

}  // namespace
}  // namespace vextrel::service
