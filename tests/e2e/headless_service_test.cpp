// The headless commands, run as the OBS plugin runs them, against the real
// local clip service: link, status, process, and a revoked device.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/local_service.h"
#include "support/media.h"
#include "support/monitored_process.h"
#include "support/temp_dir.h"
#include "vextrel_client/json_out.h"
#include "vextrel_platform/process.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LocalClipService;
using testing::MonitoredProcess;
using testing::TempDir;

// Runs the built Vextrel program as a child process against a local clip service and judges it
// from outside, by its JSON event lines, its exit status and the files it leaves. The service's
// data and the program's home are separate folders under one temporary directory, and gtest builds
// a new fixture for each test, so a test starts with no device linked. A test that processes a
// clip must therefore call link() first, which plays both sides: the program asks for a code and
// the service's own command approves it.
class HeadlessAgainstService : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<LocalClipService>(
        dir_ / "service", std::vector<std::string>{"--ffmpeg-threads", "2"});
    api_ = service_->api();
    fs::create_directories(dir_ / "home");
  }

  static std::string program(const std::string& relative) {
    return (testing::binary_dir() / relative).string();
  }

  // HOME moves the device record into the temporary directory. With XDG_CONFIG_HOME empty the
  // default of HOME/.config applies, which is where the tests look for device.json.
  std::vector<std::string> env() const {
    return {"HOME=" + (dir_ / "home").string(),
            "XDG_CONFIG_HOME=", "DBUS_SESSION_BUS_ADDRESS=", "VEXTREL_API=" + api_};
  }

  // Runs Vextrel to its end and gives its exit status and events.
  std::pair<int, std::vector<Json>> vextrel(std::vector<std::string> args,
                                            std::chrono::seconds limit = 120s) {
    args.insert(args.begin(), program("desktop/Vextrel"));
    MonitoredProcess child(args, {env(), ""});
    // The limit is passed to each read and once more to the final wait, so a whole run can last
    // longer than one limit.
    std::vector<Json> events;
    while (auto line = child.next_line(limit)) events.push_back(parse_json(*line));
    // -1 stands for a child with no exit status within the limit, so a comparison with 0 fails.
    return {child.wait(limit).value_or(-1), events};
  }

  ProcessResult service_command(std::vector<std::string> args) {
    args.insert(args.begin(), program("service/vextrel-service"));
    // The same data folder as the running service's, so an approval given here reaches the code
    // that service issued.
    args.insert(args.end(), {"--data", (dir_ / "service").string()});
    ProcessOptions o;
    o.timeout = 30;
    return run_process(args, o);
  }

  // The approval has to come between the child's two lines, while it is still running. A failed
  // ASSERT only returns from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // as well.
  void link() {
    MonitoredProcess child({program("desktop/Vextrel"), "--link", "--no-browser"}, {env(), ""});
    auto code_line = child.next_line(30s);
    ASSERT_TRUE(code_line);
    Json code = parse_json(*code_line);
    ASSERT_EQ(code["event"], "code");
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(code["url"].get<std::string>().rfind(api_ + "/device", 0), 0u) << code;
    auto approve = service_command({"approve", code["code"].get<std::string>()});
    ASSERT_EQ(approve.exit_code, 0) << approve.out << approve.err;
    auto linked_line = child.next_line(30s);
    ASSERT_TRUE(linked_line);
    EXPECT_EQ(parse_json(*linked_line)["event"], "linked");
    EXPECT_EQ(child.wait(10s), 0);
  }

  // Declared before service_ and so destroyed after it: the service object goes while its folder's
  // owner still exists.
  TempDir dir_;
  std::unique_ptr<LocalClipService> service_;
  std::string api_;
};

TEST_F(HeadlessAgainstService, LinkStatusAndProcessMakeVerticalClips) {
  auto [rc0, before] = vextrel({"--status"});
  EXPECT_EQ(rc0, 0);
  // The whole line is compared, so a device that was never linked must carry no "error" key.
  EXPECT_EQ(dump_line(before.at(0)), R"({"event": "status", "linked": false})");

  ASSERT_NO_FATAL_FAILURE(link());
  EXPECT_TRUE(fs::exists(dir_ / "home" / ".config" / "Vextrel" / "device.json"));

  auto [rc1, status] = vextrel({"--status"});
  EXPECT_EQ(rc1, 0);
  EXPECT_EQ(status.at(0)["linked"], true);
  EXPECT_TRUE(status.at(0)["layouts"].is_array());
  EXPECT_TRUE(status.at(0)["limits"]["max_bytes"].is_number());

  // A 70 s landscape replay, kept whole: the service makes two vertical clips.
  testing::make_clip(dir_ / "replay.mp4", 70, {}, "320x180");
  auto [rc2, events] = vextrel({"--process", (dir_ / "replay.mp4").string(), "--seconds", "120",
                                "--layout", "crop", "--save-dir", (dir_ / "lib").string()},
                               600s);
  ASSERT_EQ(rc2, 0);
  // Fatal, because the checks below index all three events.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["event"], "log");
  EXPECT_EQ(events[0]["message"].get<std::string>().rfind("Vextrel: saved ", 0), 0u);
  EXPECT_NE(events[1]["message"].get<std::string>().find("uploaded"), std::string::npos);
  ASSERT_EQ(events[2]["event"], "done") << dump_line(events[2]);
  ASSERT_EQ(events[2]["formatted"].size(), 2u);
  for (const auto& path : events[2]["formatted"]) {
    ProcessOptions o;
    o.timeout = 30;
    auto probe =
        run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,width,height",
                     "-of", "csv=p=0", path.get<std::string>()},
                    o);
    EXPECT_NE(probe.out.find("video,1080,1920"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("audio"), std::string::npos) << probe.out;
  }
  fs::path sidecar = fs::path(events[2]["raw"].get<std::string>()).filename();
  // Drops the 8 characters of the suffix: "a_raw.mp4" has 9, which leaves "a" and so the sidecar
  // "a.json".
  std::string base = sidecar.string().substr(0, sidecar.string().size() - 8);  // "_raw.mp4"
  EXPECT_TRUE(fs::exists(dir_ / "lib" / "Vextrel" / "formatted" / (base + ".json")));
}

// The facecam's place, as the OBS plugin passes it, reaches a service that offers the facecam
// layout: the Short's top band is the red facecam, the gameplay below it blue.
TEST_F(HeadlessAgainstService, AFacecamGivenToProcessIsTheShortsTopBand) {
  ASSERT_NO_FATAL_FAILURE(link());
  ProcessOptions o;
  o.timeout = 120;
  const fs::path replay = dir_ / "replay.mp4";
  // An 80x60 red box at x 240, y 0 of a 320x180 blue frame.
  auto made = run_process(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
       "color=c=blue:s=320x180:r=10:d=12[bg];color=c=red:s=80x60:r=10:d=12[cam];"
       "[bg][cam]overlay=240:0[out0]",
       "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", replay.string()},
      o);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The facecam is given as fractions of the frame: 240/320 = 0.75, 0/180 = 0, 80/320 = 0.25 and
  // 60/180 = 0.333333.
  auto [rc, events] =
      vextrel({"--process", replay.string(), "--seconds", "10", "--layout", "facecam", "--facecam",
               "0.75,0,0.25,0.333333", "--save-dir", (dir_ / "lib").string()},
              600s);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(events.back()["event"], "done") << dump_line(events.back());
  ASSERT_EQ(events.back()["formatted"].size(), 1u);
  const fs::path clip = events.back()["formatted"][0].get<std::string>();
  const auto red = testing::mean_colour(clip, 520, 300, 40, 40);
  const auto blue = testing::mean_colour(clip, 520, 1400, 40, 40);
  // The bounds leave room for the colour shift of lossy encoding.
  EXPECT_TRUE(red[0] > 200 && red[1] < 50 && red[2] < 50)
      << red[0] << " " << red[1] << " " << red[2];
  EXPECT_TRUE(blue[2] > 200 && blue[0] < 50 && blue[1] < 50)
      << blue[0] << " " << blue[1] << " " << blue[2];
}

TEST_F(HeadlessAgainstService, RevokedDeviceIsReportedOnceAndForgotten) {
  ASSERT_NO_FATAL_FAILURE(link());
  // Revoke every device through the service's database, as the /device page does.
  Json record =
      parse_json(testing::read_file(dir_ / "home" / ".config" / "Vextrel" / "device.json"));
  ProcessOptions o;
  o.timeout = 30;
  auto revoke = run_process(
      {"sqlite3", (dir_ / "service" / "service.db").string(), "UPDATE devices SET revoked = 1;"},
      o);
  ASSERT_EQ(revoke.exit_code, 0) << revoke.err;

  // The first status after the revocation reports it and removes device.json, still with exit
  // status 0. The next one finds no record and prints the same line as a device that was never
  // linked.
  auto [rc, events] = vextrel({"--status"});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(dump_line(events.at(0)), R"({"event": "status", "linked": false, "error": "revoked"})");
  EXPECT_FALSE(fs::exists(dir_ / "home" / ".config" / "Vextrel" / "device.json"));
  auto [rc2, again] = vextrel({"--status"});
  EXPECT_EQ(dump_line(again.at(0)), R"({"event": "status", "linked": false})");
}

}  // namespace
}  // namespace vextrel
