// The formatter's FFmpeg runs yield to everything else on the machine (Linux): stand-in
// ffmpeg and ffprobe programs record the priority they were started at and run the real ones.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "service_helpers.h"
#include "support/media.h"
#include "support/temp_dir.h"
#include "vextrel_service/formatter.h"

namespace vextrel::service {
namespace {

using vextrel::testing::TempDir;

TEST(FormatterPriority, FfmpegRunsAtIdlePriorityUnlessTurnedOff) {
  const std::string own = vextrel::testing::own_nice_and_policy();
  // At idle priority already, both passes would expect the same text and the switch would go
  // untested.
  ASSERT_NE(own, "19 5") << "this test needs to run at a normal priority";
  TempDir dir;
  testing::make_video(dir / "in.mp4", testing::TestVideo{96, 54, 1, 5, true, true});
  for (bool low : {true, false}) {
    // New for each pass, so the log holds only lines written under this setting.
    TempDir tools;
    vextrel::testing::write_priority_recorder(tools.path(), "ffmpeg", "/usr/bin/ffmpeg",
                                              tools / "log");
    vextrel::testing::write_priority_recorder(tools.path(), "ffprobe", "/usr/bin/ffprobe",
                                              tools / "log");
    FormatterSettings settings;
    settings.ffmpeg = (tools / "ffmpeg").string();
    settings.ffprobe = (tools / "ffprobe").string();
    settings.threads = 1;
    // The only setting that differs between the passes. On, the tools must start at nice 19 under
    // Linux's idle policy; off, they must inherit the test's own values.
    settings.low_priority = low;
    FormatJob job;
    job.input = dir / "in.mp4";
    job.out_dir = tools / "out";
    job.layout = "crop";
    job.style = "plain";
    job.title = "a title";
    FormatResult result = Formatter(settings).format(job);
    ASSERT_EQ(result.status, "done") << result.error;

    std::istringstream log(vextrel::testing::read_file(tools / "log"));
    std::set<std::string> tools_run;
    for (std::string line; std::getline(log, line);) {
      const auto space = line.find(' ');
      // A line such as "ffmpeg 19 5" splits at its first space into the tool and its priority.
      tools_run.insert(line.substr(0, space));
      EXPECT_EQ(line.substr(space + 1), low ? "19 5" : own) << line;
    }
    // An empty log would pass the loop above without one check, so both tools must have left a
    // line.
    EXPECT_EQ(tools_run, (std::set<std::string>{"ffmpeg", "ffprobe"})) << low;
  }
}

// A probe that gets no processor while it is in the idle class (a game takes every core) is
// asked once more at normal priority instead of failing the clip.
TEST(FormatterPriority, AStarvedProbeIsAskedAgainAtNormalPriority) {
  TempDir dir;
  testing::make_video(dir / "in.mp4", testing::TestVideo{96, 54, 1, 5, true, true});
  vextrel::testing::write_script(
      dir / "ffprobe",
      "if [ \"$(/usr/bin/cut -d' ' -f41 /proc/$$/stat)\" = 5 ]; then exec sleep 30; fi\n"
      "exec /usr/bin/ffprobe \"$@\"");
  FormatterSettings settings;
  settings.ffprobe = (dir / "ffprobe").string();
  settings.threads = 1;
  settings.probe_timeout = 1;
  FormatJob job;
  job.input = dir / "in.mp4";
  job.out_dir = dir / "out";
  job.layout = "crop";
  job.style = "plain";
  FormatResult result = Formatter(settings).format(job);
  EXPECT_EQ(result.status, "done") << result.error;
}

// An encode at low priority is limited by the processor time it uses, with a long wall-clock
// limit for one that hangs without using any; at normal priority by wall-clock time. Stand-in
// encoders that keep a processor busy or wait for ever; the probes are the real ffprobe.
TEST(FormatterPriority, AnEncodeAtLowPriorityIsLimitedByItsProcessorTime) {
  TempDir dir;
  testing::make_video(dir / "in.mp4", testing::TestVideo{96, 54, 1, 5, true, true});
  vextrel::testing::write_script(dir / "busy", "while :; do :; done");
  vextrel::testing::write_script(dir / "stuck", "exec sleep 60");
  struct Case {
    std::string encoder;
    bool low;
    double wall;  // at low priority
    std::string error;
  } cases[] = {
      // The idle class gets its second whenever other tests leave a processor free.
      {"busy", true, 120, "formatting part 1 used more than 1 s of processor time"},
      {"stuck", true, 2, "formatting part 1 took longer than 2 s"},
      {"stuck", false, 2, "formatting part 1 took longer than 1 s"},
  };
  for (const auto& c : cases) {
    FormatterSettings settings;
    settings.ffmpeg = (dir / c.encoder).string();
    settings.threads = 1;
    settings.low_priority = c.low;
    settings.timeout = 1;
    settings.low_priority_wall_timeout = c.wall;
    FormatJob job;
    job.input = dir / "in.mp4";
    job.out_dir = dir / "out";
    job.layout = "crop";
    job.style = "plain";
    FormatResult result = Formatter(settings).format(job);
    EXPECT_EQ(result.status, "failed") << c.encoder << " " << c.low;
    EXPECT_EQ(result.error, c.error) << c.encoder << " " << c.low;
  }
}

}  // namespace
}  // namespace vextrel::service
