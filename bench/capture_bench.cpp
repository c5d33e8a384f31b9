// Benchmark of a capture as a streamer makes it: the tray application, the real OBS Studio
// recording a moving test picture, and the local clip service, on a private desktop in a
// network namespace with only loopback up. After OBS has filled its replay buffer, the
// hotkey is pressed a few times; for each press it reports
//   - OBS's own save: from the key press until OBS closes the replay file;
//   - Vextrel's share of "Clip saved": from that close until the notification;
//   - the Short: from "Clip saved" until "Your Short is ready";
//   - the whole: from the key press until "Your Short is ready".
// Times of files come from inotify, times of notifications from the bus (dbus-monitor).
//
// capture_bench [--runs N] [--seconds 30|60|90|120] [--canvas WIDTHxHEIGHT]
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_stack.h"
#include "support/local_service.h"
#include "support/real_obs.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "vextrel_client/json_out.h"
#include "vextrel_platform/process.h"
#include "vextrel_desktop/obs_folders.h"
#include "vextrel_desktop/obs_websocket_config.h"
#include "vextrel_desktop/obsws.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vextrel;
using testing::wait_until;

// Seconds since the epoch on the system clock, not a steady one, because main() subtracts these
// values from the notification times and both must count from the same origin.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Records when files in a folder are closed after writing.
class CloseWatch {
 public:
  // The folder must already exist, or adding the watch fails and this throws. Non-blocking reads
  // let run() look at stop_ between polls instead of hanging in read() when nothing is written.
  explicit CloseWatch(const fs::path& dir) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE) < 0)
      throw std::runtime_error("inotify: " + std::string(std::strerror(errno)));
    thread_ = std::thread([this] { run(); });
  }
  // The thread is joined before the descriptor is closed, so run() never reads from a closed or
  // reused one.
  ~CloseWatch() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // The last close of a file named *`extension` after `since`; 0 when none yet.
  double last_close_after(double since, const std::string& extension) {
    std::lock_guard lock(mutex_);
    double found = 0;
    // closes_ grows in order of time, so the last match is the latest: with .mkv closes at 10.2
    // and 11.0 and `since` 10.0, the result is 11.0.
    for (const auto& [time, name] : closes_)
      if (time > since && fs::path(name).extension() == extension) found = time;
    return found;
  }

 private:
  void run() {
    // Aligned because the bytes are read in place as inotify_event records. One read() can return
    // several of them, each followed by a name of varying length.
    alignas(inotify_event) char buffer[4096];
    while (!stop_) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      // An empty queue makes the non-blocking read() return -1. The 2 ms sleep then bounds the
      // polling rate, and a close can be stamped about that much late.
      if (n <= 0) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      // One time serves all events of a batch, taken right after read() so that waiting for the
      // mutex does not add to it.
      const double now = wall_now();
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        std::lock_guard lock(mutex_);
        closes_.emplace_back(now, event->len ? event->name : "");
        // `len` counts the name with its padding zeros, so header plus `len` is the exact distance
        // to the next record.
        p += sizeof(inotify_event) + event->len;
      }
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  // Pairs of wall_now() time and file name, appended by run() and read by last_close_after(), both
  // under mutex_.
  std::vector<std::pair<double, std::string>> closes_;
  std::thread thread_;
};

// Takes a copy, so the caller's order of runs is kept. An even count averages the middle two: {4,
// 1, 3, 2} gives 2.5. Empty input gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty()      ? 0
         : v.size() % 2 ? v[v.size() / 2]
                        : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "capture_bench: " << what << "\n";
  std::exit(1);
}

// ffprobe is told to print nothing but the number of seconds. Output that does not start with a
// number becomes 0, so a failed probe shows up as 0.0s in the table and does not end the run.
double duration_of(const fs::path& file) {
  ProcessOptions o;
  o.timeout = 30;
  ProcessResult r = run_process({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                 "-of", "csv=p=0", file.string()},
                                o);
  return std::atof(r.out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3, seconds = 60, width = 1920, height = 1080;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    // The --canvas branch is empty because sscanf() has already stored both numbers in its
    // condition. "1280x720" converts two and is accepted; "1280" converts one and falls through to
    // fail().
    if (flag == "--runs")
      runs = std::stoi(value);
    else if (flag == "--seconds")
      seconds = std::stoi(value);
    else if (flag == "--canvas" && std::sscanf(value.c_str(), "%dx%d", &width, &height) == 2) {
    } else
      fail("unknown argument " + flag);
  }

  // Done before any thread or program is started, since only what is started afterwards inherits
  // the namespace.
  if (std::string e = testing::enter_loopback_only_network(); !e.empty()) fail(e);
  if (!testing::take_machine_wide_obs_turn(10min)) fail("another OBS test kept running");
  if (desktop::obs_running()) fail("an OBS Studio runs already");

  // Declared before the service, the desktop and OBS, so it is destroyed after them and their
  // folders outlive them.
  testing::TempDir tmp;
  const fs::path home = tmp.path() / "home", replays = tmp.path() / "replays";
  const fs::path library = home / "Videos" / "Vextrel";
  testing::LocalClipService service(tmp.path() / "service");
  testing::DesktopStack stack(tmp.path() / "stack", testing::TrayHost::sni);
  testing::ObsStudio obs(stack.display(), home, tmp.path());

  // OBS from its first run, with the canvas asked for and a moving test picture to record.
  std::cout << "OBS first run…" << std::endl;
  obs.first_run();
  obs.use_canvas(replays, width, height);
  // Twenty seconds are enough for any replay length, because the OBS source created below loops
  // the file.
  const fs::path picture = tmp.path() / "picture.mp4";
  {
    ProcessOptions o;
    o.timeout = 300;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    ProcessResult r = run_process({"ffmpeg",
                                   "-v",
                                   "error",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=size=" + size + ":rate=30",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=frequency=440",
                                   "-t",
                                   "20",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "ultrafast",
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-c:a",
                                   "aac",
                                   picture.string()},
                                  o);
    if (r.exit_code != 0) fail("ffmpeg: " + r.err);
  }

  const std::vector<std::string> env = stack.app_env(home, service.api());
  // Sign in once, headless, the way the tray's sign-in ends.
  if (std::string e = service.link_headless(env); !e.empty()) fail("sign-in: " + e);
  // Written before the tray application starts, so the clip length is in place when it does.
  testing::write_file(home / ".config" / "Vextrel" / "desktop.json",
                      "{\"seconds\": " + std::to_string(seconds) + "}\n");

  testing::Program app({(testing::binary_dir() / "desktop" / "Vextrel").string()}, env,
                       tmp.path() / "app.log");
  // Waits for the nth notification whose body begins with `prefix`, and returns its time on the
  // bus, or 0 when `limit` passes. Each poll counts again from the first notification, so for run
  // 2 the caller asks for the second "Clip saved (" and run 1's is skipped.
  auto notified = [&](const std::string& prefix, size_t nth, std::chrono::milliseconds limit) {
    double at = 0;
    wait_until(limit, [&] {
      size_t seen = 0;
      for (const auto& n : stack.timed_notifications())
        if (n.body.rfind(prefix, 0) == 0 && ++seen == nth) at = n.time;
      return at > 0;
    });
    return at;
  };
  // OBS is started only after this, so that it comes up with what the tray has set; read_state()
  // then supplies the port and password.
  if (!notified("OBS connection turned on.", 1, 30s)) fail("the tray did not set OBS up");

  obs.start();
  const auto ws = desktop::read_state(obs.config_dir());
  if (!ws || !obs.wait_for_port(ws->port)) fail("OBS's websocket server did not start");
  // The benchmark's own connection, beside the tray's, used to add the picture and to query the
  // replay buffer.
  desktop::OBSClient own("127.0.0.1", ws->port, ws->password);
  own.connect();
  const std::string scene = own.call("GetCurrentProgramScene")["currentProgramSceneName"];
  own.call("CreateInput",
           Json{{"sceneName", scene},
                {"inputName", "Test picture"},
                {"inputKind", "ffmpeg_source"},
                {"inputSettings", {{"local_file", picture.string()}, {"looping", true}}}});
  if (!notified("Connected to OBS.", 1, 60s)) fail("the tray did not connect to OBS");
  // The benchmark does not start the replay buffer itself, it only waits until OBS reports it
  // active.
  if (!wait_until(30s,
                  [&] { return own.call("GetReplayBufferStatus").value("outputActive", false); }))
    fail("the replay buffer did not start");
  std::cout << "filling the replay buffer for " << seconds + 5 << " s…" << std::endl;
  // Five seconds more than the clip length, so that the first press already finds a full buffer:
  // 65 s for a 60 s clip.
  std::this_thread::sleep_for(std::chrono::seconds(seconds + 5));

  CloseWatch closes(replays);
  std::vector<double> obs_save, ours, short_made, whole;
  std::printf("%-4s %10s %12s %12s %12s %10s %10s\n", "run", "OBS save", "to 'saved'", "Short made",
              "whole", "replay", "raw clip");
  for (int run = 1; run <= runs; ++run) {
    // Taken before xdotool is launched, so its start-up time counts towards "OBS save" and
    // "whole".
    const double pressed = wall_now();
    if (stack.run({"xdotool", "key", "ctrl+shift+c"}).exit_code != 0) fail("xdotool failed");
    const double saved = notified("Clip saved (", static_cast<size_t>(run), 120s);
    const double ready = notified("Your Short is ready: ", static_cast<size_t>(run), 900s);
    if (!saved || !ready) {
      for (const auto& body : stack.notifications()) std::cerr << "  " << body << "\n";
      fail("run " + std::to_string(run) + " did not end in a Short");
    }
    // `pressed` as the lower bound keeps out the replays of earlier runs. A close later than "Clip
    // saved" is refused below, as it would make Vextrel's share negative.
    const double closed = closes.last_close_after(pressed, ".mkv");
    if (!closed || closed > saved) fail("no replay file closed before \"Clip saved\"");
    // The folder keeps the clips of earlier runs too; sorted by modification time, the last one is
    // taken as this run's. The replays below are handled alike.
    std::vector<fs::path> raws;
    for (const auto& e : fs::directory_iterator(library / "raw")) raws.push_back(e.path());
    std::sort(raws.begin(), raws.end(), [](const fs::path& a, const fs::path& b) {
      return fs::last_write_time(a) < fs::last_write_time(b);
    });
    std::vector<fs::path> mkvs;
    for (const auto& e : fs::directory_iterator(replays)) mkvs.push_back(e.path());
    std::sort(mkvs.begin(), mkvs.end(), [](const fs::path& a, const fs::path& b) {
      return fs::last_write_time(a) < fs::last_write_time(b);
    });
    // The first three parts add up to the whole: pressed at 100.0, closed at 100.4, saved at 100.9
    // and ready at 108.9 give 0.4, 0.5, 8.0 and 8.9.
    obs_save.push_back(closed - pressed);
    ours.push_back(saved - closed);
    short_made.push_back(ready - saved);
    whole.push_back(ready - pressed);
    // The ffprobe calls come after all four times are fixed, so they do not count in them.
    std::printf("%-4d %9.2fs %11.2fs %11.2fs %11.2fs %9.1fs %9.1fs\n", run, closed - pressed,
                saved - closed, ready - saved, ready - pressed, duration_of(mkvs.back()),
                duration_of(raws.back()));
    std::fflush(stdout);
    std::this_thread::sleep_for(5s);
  }
  // Each column has its own median, possibly from different runs, so here the parts need not add
  // up to the whole.
  std::printf("%-4s %9.2fs %11.2fs %11.2fs %11.2fs\n", "med", median(obs_save), median(ours),
              median(short_made), median(whole));
  own.close();
  obs.quit();
  return 0;
}
