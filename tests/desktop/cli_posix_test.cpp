// The built program's headless commands where they are POSIX's: its folders under HOME, its
// FFmpeg at the idle priority (stand-in shell scripts read /proc), and a desktop role that
// cannot start without a display.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "desktop/cli_program_fixture.h"
#include "support/media.h"
#include "support/temp_dir.h"
#include "vextrel_platform/process.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using vextrel::testing::TempDir;

TEST_F(ProgramFixture, StatusOnANewHome) {
  auto r = vextrel({"--status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"event\": \"status\", \"linked\": false}\n");
  EXPECT_TRUE(fs::is_directory(home / ".config" / "Vextrel"));

  auto recent = vextrel({"--recent"});
  EXPECT_EQ(recent.exit_code, 0);
  EXPECT_TRUE(fs::is_directory(home / "Videos" / "Vextrel" / "pending"));
}

// The headless --process runs its FFmpeg at the idle priority (nice 19, SCHED_IDLE = 5)
// unless the settings file turns that off (Linux: stand-in tools record what they ran at).
TEST_F(ProgramFixture, ProcessRunsFfmpegAtLowPriorityUnlessTheSettingsTurnItOff) {
  const std::string own = vextrel::testing::own_nice_and_policy();
  ASSERT_NE(own, "19 5") << "this test needs to run at a normal priority";
  const fs::path clip = home / "replay.mp4";
  vextrel::testing::make_clip(clip, 3);
  // Linked, so that the command gets as far as saving the raw clip (the service is absent).
  vextrel::testing::write_file(home / ".config" / "Vextrel" / "device.json",
                               R"({"device_token": "tok-1", "login": "tester"})");
  struct Case {
    std::string settings;  // the settings file; empty for none
    std::string priority;
  } cases[] = {{"", "19 5"}, {R"({"low_priority_encoding": false})", own}};
  for (const auto& c : cases) {
    TempDir tools;
    vextrel::testing::write_priority_recorder(tools.path(), "ffmpeg", "/usr/bin/ffmpeg",
                                              tools / "log");
    vextrel::testing::write_priority_recorder(tools.path(), "ffprobe", "/usr/bin/ffprobe",
                                              tools / "log");
    fs::remove(home / ".config" / "Vextrel" / "desktop.json");
    if (!c.settings.empty())
      vextrel::testing::write_file(home / ".config" / "Vextrel" / "desktop.json", c.settings);
    vextrel::testing::ScopedEnv path("PATH", tools.path().string() + ":/usr/bin:/bin");
    vextrel({"--process", clip.string(), "--seconds", "30", "--no-browser"});
    const std::string log = vextrel::testing::read_file_or_empty(tools / "log");
    EXPECT_NE(log.find("ffprobe "), std::string::npos) << c.settings;  // the replay's probe
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
      EXPECT_EQ(line.substr(line.find(' ') + 1), c.priority) << c.settings << ": " << line;
  }
}

TEST_F(ProgramFixture, WithoutACommandFlagTheDesktopRoleRuns) {
  // The tray application cannot start here (no display); what matters is that
  // the headless interface did not take the call.
  auto r = vextrel({"--background"});
  EXPECT_EQ(r.out.find("\"event\""), std::string::npos);
}

}  // namespace
}  // namespace vextrel::desktop
