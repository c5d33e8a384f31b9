// The whole product on one Windows machine: the installed layout of the Windows build
// (cmake --install build-windows) under Wine, with nothing of Linux in the programs' path.
// vextrel-service.exe is the clip service, Vextrel.exe signs in, trims and shrinks the
// replay with the bundled ffmpeg.exe and downloads the service's 1080×1920 clips. The
// Windows user's name and the replay's name are not ASCII.
//
// The test itself runs on Linux: it makes the replay with Linux's FFmpeg, reads the results
// with Linux's ffprobe, and starts every Windows program through Wine in a fresh prefix.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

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
using testing::MonitoredProcess;
using testing::TempDir;

const std::string WINDOWS_USER = "zoë";
const fs::path STAGE = VEXTREL_WINDOWS_STAGE;

struct Picture {
  int width = 0;
  int height = 0;
  double duration = 0;
};

// The first video stream's size and the file's length, read with Linux's ffprobe.
Picture probe(const fs::path& file) {
  ProcessOptions o;
  o.timeout = 60;
  ProcessResult run = run_process({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                   "-show_entries", "stream=width,height:format=duration", "-of",
                                   "json", path_utf8(file)},
                                  o);
  Picture p;
  Json info = parse_json_or_discarded(run.out);
  if (run.exit_code != 0 || !info.is_object()) return p;
  if (info.contains("streams") && !info["streams"].empty()) {
    p.width = info["streams"][0].value("width", 0);
    p.height = info["streams"][0].value("height", 0);
  }
  if (info.contains("format"))
    p.duration = std::stod(info["format"].value("duration", std::string("0")));
  return p;
}

class WindowsProduct : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(which("wine")) << "Wine is not installed (scripts/setup installs it)";
    for (const char* program : {"bin/Vextrel.exe", "bin/vextrel-service.exe",
                                "share/vextrel/ffmpeg/ffmpeg.exe",
                                "share/vextrel/ffmpeg/ffprobe.exe"})
      ASSERT_TRUE(fs::exists(STAGE / program)) << (STAGE / program) << " is not installed";
    fs::create_directories(dir_ / "home");
    std::string error;
    ASSERT_TRUE(testing::boot_wine_prefix(env(""), error)) << error;
  }

  void TearDown() override {
    service_.reset();
    testing::stop_wine_prefix(env(""));
  }

  // Wine's own programs only: no Linux folder on the Windows programs' PATH.
  std::vector<std::string> env(const std::string& api) const {
    std::vector<std::string> e = testing::wine_environment(dir_.path(), WINDOWS_USER);
    e.push_back("WINEPATH=");
    if (!api.empty()) e.push_back("VEXTREL_API=" + api);
    return e;
  }

  fs::path profile() const {
    return dir_ / "prefix" / "drive_c" / "users" / utf8_path(WINDOWS_USER);
  }
  std::string windows_profile() const { return "C:\\users\\" + WINDOWS_USER; }
  std::string service_data() const {
    return windows_profile() + "\\AppData\\Local\\vextrel-service";
  }
  std::string exe(const char* name) const { return path_utf8(STAGE / "bin" / name); }

  // Starts vextrel-service.exe; returns its base URL.
  std::string start_service(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"wine", exe("vextrel-service.exe"), "--port", "0",
                                     "--data", service_data()};
    args.insert(args.end(), extra.begin(), extra.end());
    service_ = std::make_unique<MonitoredProcess>(args, MonitoredProcess::Options{env(""), ""});
    auto first = service_->next_line(180s);
    if (!first) {
      ADD_FAILURE() << "the service did not start: " << service_->err();
      return "";
    }
    std::smatch m;
    std::string line = *first;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!std::regex_search(line, m, std::regex(R"(listening on (http://127\.0\.0\.1:\d+))"))) {
      ADD_FAILURE() << line;
      return "";
    }
    return m[1];
  }

  // Runs Vextrel.exe to its end: its exit status and its events.
  std::pair<int, std::vector<Json>> vextrel(const std::string& api, std::vector<std::string> args,
                                            std::chrono::seconds limit = 600s) {
    args.insert(args.begin(), {"wine", exe("Vextrel.exe")});
    return testing::run_events(args, env(api), limit);
  }

  static Json parse(const std::string& line) { return testing::parse_event_line(line); }

  TempDir dir_;
  std::unique_ptr<MonitoredProcess> service_;
};

TEST_F(WindowsProduct, AReplayBecomesVerticalClipsWithWindowsProgramsOnly) {
  // The service takes 1.5 MB at most, less than the replay's last 10 s: the client shrinks it.
  const std::string api = start_service({"--max-bytes", "1500000", "--ffmpeg-threads", "2"});
  ASSERT_FALSE(api.empty());

  auto [status_rc, status] = vextrel(api, {"--status"});
  ASSERT_EQ(status_rc, 0);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].dump(), R"({"event":"status","linked":false})");

  // Sign-in, approved with the service's own command, as a script of the account owner does.
  {
    MonitoredProcess link({"wine", exe("Vextrel.exe"), "--link", "--no-browser"},
                          {env(api), ""});
    auto first = link.next_line(300s);
    ASSERT_TRUE(first) << link.err();
    Json code = parse(*first);
    ASSERT_EQ(code["event"], "code") << *first;
    ProcessOptions o;
    o.timeout = 120;
    o.env_overrides = env("");
    ProcessResult approve = run_process({"wine", exe("vextrel-service.exe"), "approve",
                                         code["code"].get<std::string>(), "--data",
                                         service_data()},
                                        o);
    ASSERT_EQ(approve.exit_code, 0) << approve.out << approve.err;
    auto last = link.next_line(120s);
    ASSERT_TRUE(last) << link.err();
    EXPECT_EQ(parse(*last)["event"], "linked") << *last;
    EXPECT_EQ(link.wait(60s), 0);
  }
  auto [linked_rc, linked] = vextrel(api, {"--status"});
  ASSERT_EQ(linked_rc, 0);
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0]["linked"], true) << linked[0].dump();

  // A 30 s replay with a name that is not ASCII, about 4 MB: its last 10 s are over the limit.
  const std::string replay_name = "Replay Zoë ビデオ.mp4";
  fs::create_directories(profile() / "Videos");
  {
    ProcessOptions o;
    o.timeout = 120;
    ProcessResult made = run_process(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=1280x720:rate=30:duration=30", "-f", "lavfi", "-i",
         "sine=frequency=440:duration=30", "-c:v", "libx264", "-preset", "ultrafast", "-b:v",
         "1000k", "-pix_fmt", "yuv420p", "-c:a", "aac",
         path_utf8(profile() / "Videos" / utf8_path(replay_name))},
        o);
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  const std::string replay = windows_profile() + "\\Videos\\" + replay_name;

  auto [rc, events] = vextrel(api, {"--process", replay, "--seconds", "10"});
  std::string all;
  for (const Json& e : events) all += e.dump() + "\n";
  ASSERT_EQ(rc, 0) << all;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "done") << all;

  // The bundled ffmpeg.exe trimmed the raw clip to 10 s. The raw clip is over the service's
  // limit, which refuses a larger upload (413): the clip was made, so the upload was shrunk,
  // and its copy is gone from the raw folder.
  const fs::path library = profile() / "Videos" / "Vextrel";
  std::vector<fs::path> raws, clips;
  for (const auto& e : fs::directory_iterator(library / "raw")) raws.push_back(e.path());
  for (const auto& e : fs::directory_iterator(library / "formatted"))
    if (e.path().extension() == ".mp4") clips.push_back(e.path());
  std::string raw_names;
  for (const fs::path& r : raws) raw_names += path_utf8(r.filename()) + "\n";
  ASSERT_EQ(raws.size(), 1u) << raw_names << all;
  EXPECT_NEAR(probe(raws[0]).duration, 10, 1.0) << all;
  EXPECT_GT(fs::file_size(raws[0]), 1500000u) << all;
  ASSERT_FALSE(clips.empty()) << all;
  for (const fs::path& clip : clips) {
    const Picture p = probe(clip);
    EXPECT_EQ(p.width, 1080) << path_utf8(clip);
    EXPECT_EQ(p.height, 1920) << path_utf8(clip);
  }
  std::vector<fs::path> records;
  for (const auto& e : fs::directory_iterator(library / "formatted"))
    if (e.path().extension() == ".json") records.push_back(e.path());
  ASSERT_EQ(records.size(), 1u) << all;
  Json record = parse_json(testing::read_file(records[0]));
  EXPECT_EQ(record["formatted"].size(), clips.size()) << record.dump();
  for (const Json& path : record["formatted"])
    EXPECT_EQ(path.get<std::string>().rfind(windows_profile() + "\\Videos\\Vextrel\\", 0), 0u)
        << record.dump();
}

}  // namespace
}  // namespace vextrel
