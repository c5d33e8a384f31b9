#include "vextrel_service/formatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "service_helpers.h"
#include "support/temp_dir.h"

namespace vextrel::service {
namespace {

using vextrel::service::testing::make_video;
using vextrel::service::testing::probe_video;
using vextrel::service::testing::TestVideo;
using vextrel::testing::TempDir;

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
    ASSERT_EQ(parts.size(), c.parts.size()) << c.duration << " keep " << c.keep_last;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_NEAR(parts[i].first, c.parts[i].first, 1e-9) << c.duration;
      EXPECT_NEAR(parts[i].second, c.parts[i].second, 1e-9) << c.duration;
      EXPECT_LE(parts[i].second, 60.0);
    }
  }
}

TEST(EscapeFilterValue, EscapesForTheOptionAndThenForTheGraph) {
  // The example of FFmpeg's own documentation on filter graph escaping.
  EXPECT_EQ(escape_filter_value("this is a 'string': may contain one, or more, special characters"),
            R"(this is a \\\'string\\\'\\: may contain one\, or more\, special characters)");
  EXPECT_EQ(escape_filter_value("/usr/share/fonts/a.ttf"), "/usr/share/fonts/a.ttf");
  EXPECT_EQ(escape_filter_value("[x];y"), R"(\[x\]\;y)");
}

class FormatterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    make_video(input("wide.mp4"), TestVideo{});
    make_video(input("tall_silent.mp4"), TestVideo{180, 320, 2, 10, true, false});
    make_video(input("long.mp4"), TestVideo{96, 54, 61.5, 2, true, true});
    make_video(input("sound_only.m4a"), TestVideo{0, 0, 2, 0, false, true});
    vextrel::testing::write_file(input("garbage.mp4"), std::string(5000, 'x'));
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::filesystem::path input(const std::string& name) { return dir->path() / name; }

  FormatJob job(const std::string& name, const std::string& layout = "crop",
                const std::string& style = "plain") {
    FormatJob j;
    j.input = input(name);
    j.out_dir = out.path() / "out";
    j.layout = layout;
    j.style = style;
    j.font = fonts.find(fonts.default_family());
    j.title = "@streamer - a title";
    return j;
  }

  static TempDir* dir;
  TempDir out;
  FontCatalog fonts = FontCatalog::installed();
  Formatter formatter{FormatterSettings{"ffmpeg", "ffprobe", "ultrafast", 2, 300, 60, 600}};
};

TempDir* FormatterTest::dir = nullptr;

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
    FormatResult result = formatter.format(job(c.input, c.layout, c.style));
    ASSERT_EQ(result.status, "done") << result.error;
    ASSERT_EQ(result.parts.size(), 1u);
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
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.error.find(c.error_part), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find(dir->path().string()), std::string::npos)
        << "no path of the service reaches a client: " << result.error;
    EXPECT_TRUE(result.parts.empty());
  }
  FormatterSettings settings = formatter.settings();
  settings.max_source_seconds = 1;
  FormatResult too_long = Formatter(settings).format(job("wide.mp4"));
  EXPECT_EQ(too_long.status, "needs_review");
  EXPECT_NE(too_long.error.find("at most 1 s"), std::string::npos) << too_long.error;
}

TEST_F(FormatterTest, TitlesWorkInFoldersWithCharactersThatFFmpegTreatsSpecially) {
  FormatJob j = job("wide.mp4", "crop", "title");
  j.out_dir = out.path() / "it's: a [weird], folder; really\\";
  j.title = "50% off: 'quotes' and \\ %{pts}";
  FormatResult result = formatter.format(j);
  ASSERT_EQ(result.status, "done") << result.error;
  EXPECT_EQ(probe_video(result.parts.at(0).file).height, 1920);
}

TEST_F(FormatterTest, AStopRequestLeavesTheClipUnfinished) {
  std::atomic<bool> stop{true};
  FormatResult result = formatter.format(job("wide.mp4"), &stop);
  EXPECT_TRUE(result.interrupted);
  EXPECT_TRUE(result.parts.empty());
  EXPECT_EQ(result.status, "");
}

}  // namespace
}  // namespace vextrel::service
