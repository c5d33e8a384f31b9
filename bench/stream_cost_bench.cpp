// What making a Short costs a stream that is being recorded: the real OBS Studio records its
// scene at 640x360 and 30 fps (simple output, x264 preset "medium") and keeps its replay
// buffer, on a private X display in a network namespace with only loopback up. The scene
// (--scene) is one of
//   light:   a moving 640x360 test picture;
//   capture: a looping 1280x720 H.264 video scaled into the canvas, like a game capture;
//   heavy:   that video with a sharpen filter (--heavy-layers N: N of them over each other):
//            OBS's render time is near its budget before anything else runs;
// while
//   - quiet:  nothing else runs, for --quiet-seconds;
//   - short:  the local clip service formats a 1920x1080 replay that `Vextrel --process` sent
//             (blur layout); the window lasts from the start of --process until its "done"
//             line, which comes once the last formatted file is on disk;
//   - shrink: the same with a service whose --max-bytes is below the replay's size, so that
//             the client re-encodes the replay before it sends it; the window is the whole
//             --process run.
// For each window it reads OBS's own counters (obs-websocket GetStats) before and after and
// reports the frames OBS skipped for lagging behind in rendering (renderSkippedFrames of
// renderTotalFrames) and in encoding (outputSkippedFrames of outputTotalFrames), and the mean
// of OBS's averageFrameRenderTime read every second. The services find OBS's websocket
// settings in its files, as on a streamer's computer, so they pace their encodes by it
// unless told otherwise (--service-arg --obs-pacing --service-arg off).
//
// The benchmark runs as the first process of a PID namespace of its own, so that every
// program it starts (OBS, Xvfb, the services, their FFmpeg children) ends with it, also when
// it fails or is interrupted; its work folder is removed afterwards either way.
//
// stream_cost_bench [--scene light|capture|heavy] [--heavy-layers N]
//                   [--runs N] [--quiet-seconds S] [--replay-seconds S] [--settle-seconds S]
//                   [--vextrel PATH] [--service PATH] [--service-arg ARG]...
//                   [--client-arg ARG]... [--client-env NAME=VALUE]... [--client-settings JSON]
//                   [--shrink-max-bytes N] [--skip-shrink] [--keep-logs DIR]
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/monitored_process.h"
#include "support/program.h"
#include "support/real_obs.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/xvfb.h"
#include "vextrel_client/json_out.h"
#include "vextrel_desktop/ini_file.h"
#include "vextrel_desktop/obs_websocket_config.h"
#include "vextrel_desktop/obsws.h"
#include "vextrel_platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vextrel;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string scene = "light";
  int heavy_layers = 1;  // the heavy scene's videos over each other
  int runs = 1;
  int quiet_seconds = 40;
  int replay_seconds = 60;
  int settle_seconds = 5;
  std::string vextrel, service;
  std::vector<std::string> service_args, client_args, client_env;
  std::string client_settings;  // the client's desktop.json; "" leaves it out
  long long shrink_max_bytes = 0;  // 0: half the replay's size
  bool skip_shrink = false;
  fs::path keep_logs;
};

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "stream_cost_bench: " << what << std::endl;
  std::exit(1);
}

double seconds_since(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return std::chrono::duration<double>(end - start).count();
}

std::string load_average() {
  std::string text = testing::read_file_or_empty("/proc/loadavg");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

void run_or_fail(const std::vector<std::string>& argv, double timeout) {
  ProcessOptions o;
  o.timeout = timeout;
  ProcessResult r = run_process(argv, o);
  if (r.exit_code != 0) fail(argv[0] + " failed: " + r.err);
}

// ---- the clip service and a client home linked to it ----

class Service {
 public:
  // `home`: the home folder it runs with, where it looks for OBS's settings.
  Service(const std::string& program, const fs::path& data, std::vector<std::string> extra,
          const fs::path& home)
      : program_(program), data_(data) {
    std::vector<std::string> argv = {program, "--port", "0", "--data", data.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<testing::MonitoredProcess>(
        argv, testing::MonitoredProcess::Options{
                  .env = {"HOME=" + home.string(), "XDG_CONFIG_HOME="}, .cwd = ""});
    const std::string prefix = "listening on ";
    auto first = process_->next_line(30s);
    if (!first || first->rfind(prefix, 0) != 0)
      fail("the clip service did not start: " + first.value_or(process_->err()));
    api_ = first->substr(prefix.size());
  }
  const std::string& api() const { return api_; }

  // Links a fresh client home the way `Vextrel --link --no-browser` does, approving its code
  // here, and gives it `settings` as its desktop.json (when not ""); the environment the
  // client runs with from then on.
  std::vector<std::string> link(const std::string& vextrel, const fs::path& home,
                                const std::vector<std::string>& extra_env,
                                const std::string& settings) const {
    fs::create_directories(home);
    std::vector<std::string> env = {"HOME=" + home.string(),
                                    "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                    "DBUS_SESSION_BUS_ADDRESS=",
                                    "DISPLAY",
                                    "WAYLAND_DISPLAY",
                                    "VEXTREL_API=" + api_,
                                    "VEXTREL_NO_AUTOSTART=1"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    testing::MonitoredProcess child({vextrel, "--link", "--no-browser"}, {.env = env, .cwd = ""});
    auto code_line = child.next_line(30s);
    if (!code_line) fail("Vextrel --link gave no code: " + child.err());
    const Json code = parse_json(*code_line);
    if (code.value("event", "") != "code") fail("Vextrel --link said " + *code_line);
    run_or_fail({program_, "approve", code["code"].get<std::string>(), "--data", data_.string()},
                30);
    auto linked = child.next_line(30s);
    if (!linked || parse_json(*linked).value("event", "") != "linked")
      fail("Vextrel --link said " + linked.value_or("nothing"));
    if (child.wait(10s) != 0) fail("Vextrel --link did not end with status 0");
    if (!settings.empty())
      testing::write_file(home / ".config" / "Vextrel" / "desktop.json", settings + "\n");
    return env;
  }

 private:
  std::string program_;
  fs::path data_;
  std::unique_ptr<testing::MonitoredProcess> process_;
  std::string api_;
};

// ---- OBS's counters ----

struct Stats {
  long long render_skipped = 0, render_total = 0, output_skipped = 0, output_total = 0;
};

Stats read_stats(desktop::OBSClient& obs) {
  const Json s = obs.call("GetStats");
  return {s.value("renderSkippedFrames", 0LL), s.value("renderTotalFrames", 0LL),
          s.value("outputSkippedFrames", 0LL), s.value("outputTotalFrames", 0LL)};
}

// OBS's averageFrameRenderTime, read every second on a thread of its own while it lives.
class RenderTimes {
 public:
  explicit RenderTimes(desktop::OBSClient& obs) : obs_(obs), thread_([this] { loop(); }) {}
  ~RenderTimes() {
    stop_ = true;
    thread_.join();
  }
  double mean() const {
    std::lock_guard lock(mutex_);
    return samples_ ? sum_ / samples_ : 0;
  }

 private:
  void loop() {
    while (!stop_) {
      try {
        const double ms = obs_.call("GetStats").value("averageFrameRenderTime", 0.0);
        std::lock_guard lock(mutex_);
        sum_ += ms;
        ++samples_;
      } catch (const std::exception&) {
      }
      for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(100ms);
    }
  }
  desktop::OBSClient& obs_;
  mutable std::mutex mutex_;
  double sum_ = 0;
  int samples_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

struct Window {
  int run = 0;
  std::string kind;
  double length = 0;
  double render_ms = 0;  // OBS's mean render time of a frame
  Stats delta;
  std::optional<double> to_upload, to_short;
};

double percent(long long part, long long whole) {
  return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0;
}

std::string cell(double value, const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string skipped_cell(long long part, long long whole) {
  return cell(percent(part, whole), "%.1f %%") + " (" + std::to_string(part) + "/" +
         std::to_string(whole) + ")";
}

void print_row(const Window& w) {
  std::printf("| %d | %s | %.1f | %.1f | %s | %s | %s | %s |\n", w.run, w.kind.c_str(), w.length,
              w.render_ms, skipped_cell(w.delta.render_skipped, w.delta.render_total).c_str(),
              skipped_cell(w.delta.output_skipped, w.delta.output_total).c_str(),
              w.to_upload ? cell(*w.to_upload, "%.1f").c_str() : "–",
              w.to_short ? cell(*w.to_short, "%.1f").c_str() : "–");
  std::fflush(stdout);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ---- one --process run ----

struct ProcessRun {
  double length = 0;
  std::optional<double> to_upload, to_short;
};

ProcessRun process_replay(const Options& opt, const std::vector<std::string>& env,
                          const fs::path& replay, const fs::path& library) {
  std::vector<std::string> argv = {opt.vextrel, "--process", replay.string(), "--seconds",
                                   std::to_string(opt.replay_seconds), "--layout", "blur",
                                   "--save-dir", library.string()};
  argv.insert(argv.end(), opt.client_args.begin(), opt.client_args.end());
  ProcessRun result;
  const auto start = Clock::now();
  testing::MonitoredProcess child(argv, {.env = env, .cwd = ""});
  std::optional<Json> done;
  std::vector<std::string> said;
  while (auto line = child.next_line(60min)) {
    const double at = seconds_since(start);
    said.push_back(*line);
    Json event;
    try {
      event = parse_json(*line);
    } catch (const std::exception&) {
      continue;
    }
    const std::string kind = event.value("event", "");
    if (kind == "log" && event.value("message", "").rfind("Vextrel: uploaded", 0) == 0)
      result.to_upload = at;
    if (kind == "done") {
      result.to_short = at;
      done = event;
    }
  }
  const auto status = child.wait(60s);
  result.length = seconds_since(start);
  if (!done || status != 0 || !(*done)["formatted"].is_array() || (*done)["formatted"].empty()) {
    for (const auto& line : said) std::cerr << "  " << line << "\n";
    std::cerr << child.err();
    fail("Vextrel --process did not end in a Short");
  }
  for (const auto& file : (*done)["formatted"])
    if (!fs::exists(file.get<std::string>())) fail("no formatted file " + file.dump());
  return result;
}

// ---- the benchmark, inside its PID namespace ----

int bench(const Options& opt, const fs::path& work) {
  if (std::string e = testing::enter_loopback_only_network(); !e.empty()) fail(e);
  if (!testing::take_machine_wide_obs_turn(30min)) fail("another OBS test kept running");

  const fs::path logs = work / "logs", recordings = work / "recordings";
  fs::create_directories(logs);

  // Inputs first, while nothing is measured: OBS's looping picture and the replay.
  std::cerr << "making the test picture and a " << opt.replay_seconds << " s 1080p replay…"
            << std::endl;
  const fs::path picture = work / "picture.mp4", replay = work / "replay.mp4";
  const std::string picture_size = opt.scene == "light" ? "640x360" : "1280x720";
  run_or_fail({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
               "testsrc2=size=" + picture_size + ":rate=30", "-t", "20", "-c:v", "libx264",
               "-preset", "ultrafast", "-pix_fmt", "yuv420p", picture.string()},
              300);
  // Like a game capture from OBS: 1080p at 30 fps, about 6 Mbit/s, with sound.
  run_or_fail({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t",
               std::to_string(opt.replay_seconds), "-c:v", "libx264", "-preset", "veryfast",
               "-b:v", "6000k", "-maxrate", "6000k", "-bufsize", "12000k", "-pix_fmt", "yuv420p",
               "-g", "60", "-c:a", "aac", "-b:a", "160k", replay.string()},
              1800);
  const auto replay_bytes = static_cast<long long>(fs::file_size(replay));

  // The services and their linked client homes, before OBS starts.
  const fs::path obs_home = work / "obs-home";
  Service short_service(opt.service, work / "service-short", opt.service_args, obs_home);
  const auto short_env = short_service.link(opt.vextrel, work / "home-short", opt.client_env,
                                             opt.client_settings);
  std::unique_ptr<Service> shrink_service;
  std::vector<std::string> shrink_env;
  long long max_bytes = opt.shrink_max_bytes ? opt.shrink_max_bytes : replay_bytes / 2;
  if (!opt.skip_shrink) {
    std::vector<std::string> args = opt.service_args;
    args.insert(args.end(), {"--max-bytes", std::to_string(max_bytes)});
    shrink_service =
        std::make_unique<Service>(opt.service, work / "service-shrink", args, obs_home);
    shrink_env = shrink_service->link(opt.vextrel, work / "home-shrink", opt.client_env,
                                      opt.client_settings);
  }

  // OBS from its first run: a 640x360 canvas at 30 fps, simple output recording with x264
  // preset "medium" (recording "same as stream"), its websocket server on.
  testing::Xvfb display;
  testing::ObsStudio obs(display.display(), obs_home, logs);
  std::cerr << "OBS first run…" << std::endl;
  obs.first_run();
  obs.use_canvas(recordings, 640, 360);
  {
    std::string text = testing::read_file(obs.profile_ini());
    text = desktop::ini_set_section(text, "Video", {{"FPSType", "0"}, {"FPSCommon", "30"}});
    text = desktop::ini_set_section(text, "SimpleOutput",
                                    {{"StreamEncoder", "x264"},
                                     {"RecQuality", "Stream"},
                                     {"Preset", "medium"},
                                     {"VBitrate", "2500"},
                                     {"RecFormat", "mkv"},
                                     {"RecRB", "true"},
                                     {"RecRBTime", "60"}});
    testing::write_file(obs.profile_ini(), text);
  }
  const desktop::EnableResult ws = desktop::enable_websocket(obs.config_dir());
  obs.start();
  if (!obs.wait_for_port(ws.port)) fail("OBS's websocket server did not start");
  desktop::OBSClient own("127.0.0.1", ws.port, ws.password, nullptr, 30.0);
  own.connect();
  const std::string scene = own.call("GetCurrentProgramScene")["currentProgramSceneName"];
  const int layers = opt.scene == "heavy" ? opt.heavy_layers : 1;
  for (int layer = 1; layer <= layers; ++layer) {
    const std::string name = "Test picture " + std::to_string(layer);
    const Json made = own.call(
        "CreateInput",
        Json{{"sceneName", scene},
             {"inputName", name},
             {"inputKind", "ffmpeg_source"},
             {"inputSettings", {{"local_file", picture.string()}, {"looping", true}}}});
    if (opt.scene == "light") continue;
    // Scaled into the canvas, as a capture of a larger screen is.
    own.call("SetSceneItemTransform",
             Json{{"sceneName", scene},
                  {"sceneItemId", made["sceneItemId"]},
                  {"sceneItemTransform",
                   {{"boundsType", "OBS_BOUNDS_SCALE_INNER"},
                    {"boundsWidth", 640},
                    {"boundsHeight", 360},
                    {"boundsAlignment", 0}}}});
    if (opt.scene == "heavy")
      own.call("CreateSourceFilter", Json{{"sourceName", name},
                                          {"filterName", "Sharpen"},
                                          {"filterKind", "sharpness_filter_v2"},
                                          {"filterSettings", {{"sharpness", 0.5}}}});
  }
  own.call("StartRecord");
  own.call("StartReplayBuffer");
  if (!testing::wait_until(30s, [&] {
        return own.call("GetRecordStatus").value("outputActive", false) &&
               own.call("GetReplayBufferStatus").value("outputActive", false);
      }))
    fail("OBS did not start recording and keeping its replay buffer");
  std::this_thread::sleep_for(std::chrono::seconds(std::max(opt.settle_seconds, 5)));

  std::cerr << "load average at the start: " << load_average() << std::endl;
  std::printf("| run | window | length s | render ms | render-lag skipped | encoder-lag skipped "
              "| to upload s | to Short s |\n|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);

  std::vector<Window> windows;
  auto measured = [&](int run, const std::string& kind, auto&& body) {
    std::cerr << "run " << run << ": " << kind << "…" << std::endl;
    Window w;
    w.run = run;
    w.kind = kind;
    const Stats before = read_stats(own);
    const auto start = Clock::now();
    {
      RenderTimes render_times(own);
      body(w);
      w.render_ms = render_times.mean();
    }
    w.length = seconds_since(start);
    const Stats after = read_stats(own);
    w.delta = {after.render_skipped - before.render_skipped,
               after.render_total - before.render_total,
               after.output_skipped - before.output_skipped,
               after.output_total - before.output_total};
    print_row(w);
    windows.push_back(w);
    std::this_thread::sleep_for(std::chrono::seconds(opt.settle_seconds));
  };
  for (int run = 1; run <= opt.runs; ++run) {
    measured(run, "quiet", [&](Window&) {
      std::this_thread::sleep_for(std::chrono::seconds(opt.quiet_seconds));
    });
    measured(run, "Short", [&](Window& w) {
      const ProcessRun r = process_replay(opt, short_env, replay, work / "library-short");
      w.to_upload = r.to_upload;
      w.to_short = r.to_short;
    });
    if (!opt.skip_shrink)
      measured(run, "shrink", [&](Window& w) {
        const ProcessRun r = process_replay(opt, shrink_env, replay, work / "library-shrink");
        w.to_upload = r.to_upload;
        w.to_short = r.to_short;
      });
    if (!obs.running()) fail("OBS ended:\n" + obs.output_tail());
  }
  if (opt.runs > 1) {
    for (const std::string kind : {"quiet", "Short", "shrink"}) {
      std::vector<double> length, render_ms, render, output, upload, to_short;
      for (const auto& w : windows) {
        if (w.kind != kind) continue;
        length.push_back(w.length);
        render_ms.push_back(w.render_ms);
        render.push_back(percent(w.delta.render_skipped, w.delta.render_total));
        output.push_back(percent(w.delta.output_skipped, w.delta.output_total));
        if (w.to_upload) upload.push_back(*w.to_upload);
        if (w.to_short) to_short.push_back(*w.to_short);
      }
      if (length.empty()) continue;
      std::printf("| median | %s | %.1f | %.1f | %.1f %% | %.1f %% | %s | %s |\n", kind.c_str(),
                  median(length), median(render_ms), median(render), median(output),
                  upload.empty() ? "–" : cell(median(upload), "%.1f").c_str(),
                  to_short.empty() ? "–" : cell(median(to_short), "%.1f").c_str());
    }
  }
  std::cerr << "load average at the end: " << load_average() << std::endl;
  std::cerr << "replay: " << replay_bytes << " bytes; shrink window's --max-bytes: "
            << (opt.skip_shrink ? 0 : max_bytes) << std::endl;

  own.call("StopReplayBuffer");
  own.call("StopRecord");
  own.close();
  if (!obs.quit()) std::cerr << "OBS did not quit cleanly" << std::endl;
  if (!opt.keep_logs.empty()) {
    fs::create_directories(opt.keep_logs);
    testing::write_file(opt.keep_logs / "obs.log", obs.output());
  }
  return 0;
}

Options parse(int argc, char** argv) {
  Options opt;
  opt.vextrel = (testing::binary_dir() / "desktop" / "Vextrel").string();
  opt.service = (testing::binary_dir() / "service" / "vextrel-service").string();
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--skip-shrink") {
      opt.skip_shrink = true;
      continue;
    }
    if (i + 1 >= argc) fail("no value for " + flag);
    const std::string value = argv[++i];
    auto number = [&] {
      try {
        return std::stoll(value);
      } catch (const std::exception&) {
        fail(flag + ": " + value + " is not a number");
      }
    };
    if (flag == "--scene") {
      if (value != "light" && value != "capture" && value != "heavy")
        fail("--scene: light, capture or heavy, not " + value);
      opt.scene = value;
    } else if (flag == "--heavy-layers")
      opt.heavy_layers = static_cast<int>(std::clamp(number(), 1LL, 8LL));
    else if (flag == "--runs")
      opt.runs = static_cast<int>(std::max(1LL, number()));
    else if (flag == "--quiet-seconds")
      opt.quiet_seconds = static_cast<int>(std::max(1LL, number()));
    else if (flag == "--replay-seconds")
      opt.replay_seconds = static_cast<int>(std::max(5LL, number()));
    else if (flag == "--settle-seconds")
      opt.settle_seconds = static_cast<int>(std::max(0LL, number()));
    else if (flag == "--shrink-max-bytes")
      opt.shrink_max_bytes = std::max(1LL, number());
    else if (flag == "--vextrel")
      opt.vextrel = fs::absolute(value).string();
    else if (flag == "--service")
      opt.service = fs::absolute(value).string();
    else if (flag == "--service-arg")
      opt.service_args.push_back(value);
    else if (flag == "--client-arg")
      opt.client_args.push_back(value);
    else if (flag == "--client-env")
      opt.client_env.push_back(value);
    else if (flag == "--client-settings")
      opt.client_settings = value;
    else if (flag == "--keep-logs")
      opt.keep_logs = fs::absolute(value);
    else
      fail("unknown argument " + flag);
  }
  for (const auto& program : {opt.vextrel, opt.service})
    if (::access(program.c_str(), X_OK) != 0) fail(program + " is not an executable");
  return opt;
}

pid_t bench_pid = -1;
void forward(int signal_number) {
  if (bench_pid > 0) ::kill(bench_pid, SIGKILL);
  (void)signal_number;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  testing::TempDir work;

  // The benchmark becomes process 1 of a new PID namespace: when it ends, the kernel kills
  // everything left in there. It also dies with this process (PR_SET_PDEATHSIG), and this one
  // kills it on SIGINT and SIGTERM, then removes the work folder as usual.
  if (::unshare(CLONE_NEWPID) != 0)
    fail(std::string("cannot create a PID namespace: ") + std::strerror(errno));
  bench_pid = ::fork();
  if (bench_pid < 0) fail(std::string("fork: ") + std::strerror(errno));
  if (bench_pid == 0) {
    // (getppid() gives 0 here: the parent lies outside the namespace.)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::exit(bench(opt, work.path()));
  }
  struct sigaction action {};
  action.sa_handler = forward;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  int status = 0;
  while (::waitpid(bench_pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Processes of the namespace get SIGKILL once its first process is gone; give them a moment
  // before their files go.
  std::this_thread::sleep_for(500ms);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
