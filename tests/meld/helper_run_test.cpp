// The helper program as a user runs it: a real X display for the hotkey, the
// Meld stand-in on Qt WebChannel, and a clip service on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "meld_stand_in.h"
#include "support/clip_service.h"
#include "support/media.h"
#include "support/monitored_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "vextrel_client/token_store.h"

namespace vextrel::meld {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeClipService;
using ::testing::HasSubstr;
using testing::MeldStandIn;
using testing::MonitoredProcess;
using testing::TempDir;

size_t count_prefix(const MonitoredProcess::Lines& lines, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Under `dir`: an empty "clips" folder and a "config" folder whose device is linked; the
// service answers every status with one finished Short (a real video: the helper checks
// downloads with ffprobe).
void link_and_serve_one_short(const TempDir& dir, FakeClipService& service) {
  fs::create_directories(dir / "clips");
  fs::create_directories(dir / "config" / "Vextrel");
  TokenStore((dir / "config" / "Vextrel" / "device.json").string())
      .save(*DeviceRecord::from_json(parse_json(R"({"device_token": "tok", "login": "ana"})")));
  testing::make_clip(dir / "formatted.mp4", 1.0);
  service.put_file("short.mp4", testing::read_file(dir / "formatted.mp4"));
  service.set_statuses({{200, testing::done_status("c1", {"short.mp4"})}});
}

TEST(HelperProgram, PressAndPickupEachUploadTheirClipOnce) {
  REQUIRE_MELD_STAND_IN();
  TempDir dir;
  const fs::path clips = dir / "clips";
  const fs::path config = dir / "config";
  FakeClipService service;
  link_and_serve_one_short(dir, service);
  testing::make_clip(clips / "old.mp4", 1.0);  // there before the helper: never uploaded
  MeldStandIn meld(clips.string());
  testing::Xvfb x;

  MonitoredProcess helper(
      {VEXTREL_MELD_HELPER, "--api", service.url(), "--clips-dir", clips.string(), "--seconds",
       "200", "--port", std::to_string(meld.port()), "--hotkey", "<ctrl>+<alt>+c", "--layout",
       "split"},
      {{"DISPLAY=" + x.display(), "XDG_CONFIG_HOME=" + config.string(),
        "HOME=" + (dir / "home").string(), "DBUS_SESSION_BUS_ADDRESS", "VEXTREL_API"},
       ""});
  auto seen = [&] { return ::testing::PrintToString(helper.lines()) + "\n" + helper.err(); };
  const std::string ready =
      "Vextrel: ready. <ctrl>+<alt>+c = clip the last 90s. Watching " + clips.string();
  ASSERT_TRUE(helper.wait_for_prefix(ready, 60s)) << seen();

  // A press: Meld records, the helper waits for the file and runs its job.
  ASSERT_EQ(x.run({"xdotool", "key", "ctrl+alt+c"}).exit_code, 0);
  ASSERT_TRUE(helper.wait_for_prefix("Vextrel: formatted clip saved: ", 120s)) << seen();
  EXPECT_THAT(meld.commands(), ElementsAre("meld.recordClip [90]"));
  ASSERT_EQ(service.uploads().size(), 1u);
  EXPECT_EQ(service.uploads()[0].keep_last, "120");  // the job keeps the helper's 120 s
  EXPECT_EQ(service.uploads()[0].query.at("source"), "meld");
  EXPECT_EQ(service.uploads()[0].query.at("layout"), "split");

  // Meld gone: the next press fails on the old connection, the one after on a
  // new one; each says so, and the helper keeps watching the folder.
  meld.process().stop();
  const std::string unreachable = "Vextrel: couldn't reach Meld's WebSocket (";
  for (size_t press = 1; press <= 2; ++press) {
    ASSERT_EQ(x.run({"xdotool", "key", "ctrl+alt+c"}).exit_code, 0);
    ASSERT_TRUE(helper.wait_until(
        [&](const auto& lines) { return count_prefix(lines, unreachable) == press; }, 60s))
        << seen();
  }
  testing::make_clip(dir / "own.mp4", 1.5);
  fs::rename(dir / "own.mp4", clips / "own.mp4");  // a clip saved with Meld's own hotkey
  ASSERT_TRUE(helper.wait_until(
      [](const auto& lines) { return count_prefix(lines, "Vextrel: formatted clip saved: ") == 2; },
      120s))
      << seen();

  const auto lines = helper.lines();
  EXPECT_EQ(service.uploads().size(), 2u);
  EXPECT_EQ(count_prefix(lines, "Vextrel: new Meld clip " + (clips / "own.mp4").string()), 1u);
  EXPECT_EQ(count_prefix(lines, "Vextrel: new Meld clip " + (clips / "old.mp4").string()), 0u);
  EXPECT_EQ(count_prefix(lines, "Vextrel: saved "), 2u);
  EXPECT_EQ(count_prefix(lines, "Vextrel: uploaded ("), 2u);
  // Without --save-dir the library sits in the clip folder; the pickup never enters it.
  EXPECT_EQ(names_in(clips / "Vextrel" / "raw").size(), 2u);
  EXPECT_EQ(count_prefix(lines, "Vextrel: new Meld clip " + (clips / "Vextrel").string()), 0u);
  EXPECT_EQ(helper.stop(), 128 + SIGTERM) << seen();
}

// Without a working X display the helper says the hotkey is unavailable and
// still picks up the clips Meld saves by itself.
TEST(HelperProgram, AnXServerThatDoesNotAnswerLeavesTheFolderPickup) {
  struct Case {
    const char* name;
    bool frozen;  // a display that takes connections but never answers
  } cases[] = {{"frozen display", true}, {"no display", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path clips = dir / "clips";
    const fs::path config = dir / "config";
    FakeClipService service;
    link_and_serve_one_short(dir, service);
    testing::Xvfb x;
    if (c.frozen) x.freeze();

    MonitoredProcess helper(
        {VEXTREL_MELD_HELPER, "--api", service.url(), "--clips-dir", clips.string()},
        {{"DISPLAY=" + (c.frozen ? x.display() : std::string(":31999")),
          "XDG_CONFIG_HOME=" + config.string(), "HOME=" + (dir / "home").string(),
          "DBUS_SESSION_BUS_ADDRESS", "VEXTREL_API"},
         ""});
    auto seen = [&] { return ::testing::PrintToString(helper.lines()) + "\n" + helper.err(); };
    ASSERT_TRUE(helper.wait_for_prefix("Vextrel: global hotkey unavailable (", 60s)) << seen();
    testing::make_clip(dir / "own.mp4", 1.0);
    fs::rename(dir / "own.mp4", clips / "own.mp4");
    ASSERT_TRUE(helper.wait_for_prefix("Vextrel: formatted clip saved: ", 120s)) << seen();
    EXPECT_EQ(count_prefix(helper.lines(), "Vextrel: ready."), 0u);
    EXPECT_EQ(helper.stop(), 128 + SIGTERM) << seen();
    if (c.frozen) x.thaw();
  }
}

}  // namespace
}  // namespace vextrel::meld
