// Vextrel.exe, the Windows build, under Wine against the Linux local clip service on loopback:
// sign-in, status and a clip job from a replay to vertical clips in the Windows user's
// library. The Windows user's name and the replay's name are not ASCII. There is no Windows
// FFmpeg here, so the clip preparation takes its copy path and the service cuts the clip.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/local_service.h"
#include "support/media.h"
#include "support/monitored_process.h"
#include "support/temp_dir.h"
#include "support/wine_session.h"
#include "vextrel_client/json_out.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/process.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LocalClipService;
using testing::MonitoredProcess;
using testing::TempDir;

// The Windows user: Wine names the profile folder after $USER.
const std::string WINDOWS_USER = "zoë";

class VextrelExeUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!which("wine")) GTEST_SKIP() << "Wine is not installed (scripts/setup installs it)";
    service_ = std::make_unique<LocalClipService>(
        dir_ / "service", std::vector<std::string>{"--ffmpeg-threads", "2"});
    fs::create_directories(dir_ / "home");
    // A fresh Wine prefix for this test: its first start makes the Windows user's folders.
    std::string error;
    ASSERT_TRUE(testing::boot_wine_prefix(env(), error)) << error;
  }

  void TearDown() override { testing::stop_wine_prefix(env()); }

  std::vector<std::string> env() const {
    std::vector<std::string> e = testing::wine_environment(dir_.path(), WINDOWS_USER);
    e.push_back("VEXTREL_API=" + service_->api());
    return e;
  }

  // The Windows user's profile folder, as Linux sees it.
  fs::path profile() const {
    return dir_ / "prefix" / "drive_c" / "users" / utf8_path(WINDOWS_USER);
  }

  // Runs Vextrel.exe to its end: its exit status and its events (CR LF line ends).
  std::pair<int, std::vector<Json>> vextrel(std::vector<std::string> args,
                                            std::chrono::seconds limit = 300s) {
    args.insert(args.begin(), {"wine", VEXTREL_WINDOWS_EXE});
    return testing::run_events(args, env(), limit);
  }

  static Json parse(const std::string& line) { return testing::parse_event_line(line); }

  TempDir dir_;
  std::unique_ptr<LocalClipService> service_;
};

TEST_F(VextrelExeUnderWine, SignsInAndTurnsAReplayIntoVerticalClipsInTheUsersLibrary) {
  // Not linked yet.
  auto [status_rc, status] = vextrel({"--status"});
  ASSERT_EQ(status_rc, 0);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].dump(), R"({"event":"status","linked":false})");

  // Sign-in: the code is approved at the service, as the account owner does in the browser.
  {
    MonitoredProcess link({"wine", VEXTREL_WINDOWS_EXE, "--link", "--no-browser"}, {env(), ""});
    auto first = link.next_line(300s);
    ASSERT_TRUE(first) << link.err();
    Json code = parse(*first);
    ASSERT_EQ(code["event"], "code") << *first;
    ASSERT_EQ(service_->approve(code["code"].get<std::string>()), "");
    auto last = link.next_line(120s);
    ASSERT_TRUE(last) << link.err();
    Json linked = parse(*last);
    EXPECT_EQ(linked["event"], "linked") << *last;
    EXPECT_EQ(link.wait(60s), 0);
  }
  // The device record is in the Windows user's APPDATA.
  EXPECT_TRUE(fs::exists(profile() / "AppData" / "Roaming" / "Vextrel" / "device.json"));

  auto [linked_rc, linked] = vextrel({"--status"});
  ASSERT_EQ(linked_rc, 0);
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0]["linked"], true) << linked[0].dump();
  EXPECT_TRUE(linked[0]["login"].is_string()) << linked[0].dump();

  // A replay with a name that is not ASCII, in the user's Videos folder.
  const std::string replay_name = "Replay Zoë ビデオ.mp4";
  fs::create_directories(profile() / "Videos");
  testing::make_clip(profile() / "Videos" / utf8_path(replay_name), 20, {}, "320x180");
  const std::string windows_path = "C:\\users\\" + WINDOWS_USER + "\\Videos\\" + replay_name;

  auto [rc, events] = vextrel({"--process", windows_path, "--seconds", "10"});
  std::string all;
  for (const Json& e : events) all += e.dump() + "\n";
  ASSERT_EQ(rc, 0) << all;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "done") << all;

  // The raw copy and the vertical clips, in the library under the Windows user's Videos.
  const fs::path library = profile() / "Videos" / "Vextrel";
  std::vector<fs::path> raws, clips;
  for (const auto& e : fs::directory_iterator(library / "raw")) raws.push_back(e.path());
  for (const auto& e : fs::directory_iterator(library / "formatted"))
    if (e.path().extension() == ".mp4") clips.push_back(e.path());
  EXPECT_EQ(raws.size(), 1u) << all;
  ASSERT_FALSE(clips.empty()) << all;
  for (const fs::path& clip : clips) {
    ProcessOptions o;
    o.timeout = 30;
    ProcessResult probe = run_process({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                       "-show_entries", "stream=width,height", "-of",
                                       "csv=s=x:p=0", path_utf8(clip)},
                                      o);
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(probe.out.c_str(), "%dx%d", &width, &height), 2) << probe.out;
    EXPECT_GT(height, width) << path_utf8(clip) << " is not vertical";
  }
  // One JSON record beside them names them all by their Windows paths.
  std::vector<fs::path> records;
  for (const auto& e : fs::directory_iterator(library / "formatted"))
    if (e.path().extension() == ".json") records.push_back(e.path());
  ASSERT_EQ(records.size(), 1u) << all;
  Json record = parse_json(testing::read_file(records[0]));
  ASSERT_TRUE(record["formatted"].is_array()) << record.dump();
  EXPECT_EQ(record["formatted"].size(), clips.size()) << record.dump();
  const std::string windows_library = "C:\\users\\" + WINDOWS_USER + "\\Videos\\Vextrel\\";
  for (const Json& path : record["formatted"])
    EXPECT_EQ(path.get<std::string>().rfind(windows_library, 0), 0u) << record.dump();
}

}  // namespace
}  // namespace vextrel
