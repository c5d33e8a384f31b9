// Clip jobs killed with SIGKILL at many moments, against the real local clip
// service: the next --process finishes every one of them, each clip is sent
// once (unless the service's 201 itself was lost), and nothing half-written is
// ever taken for a clip.
//
// Kill points are chosen by events, never by timing: a loopback proxy between
// the program and the service kills the program when it sees a given request,
// body byte count or answer, and stand-ins in front of ffmpeg and ffprobe hold
// a chosen step until the program is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/local_service.h"
#include "support/media.h"
#include "support/monitored_process.h"
#include "support/temp_dir.h"
#include "vextrel_client/json_out.h"
#include "vextrel_client/library.h"
#include "vextrel_client/service.h"
#include "vextrel_platform/posix_process.h"

namespace vextrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LocalClipService;
using testing::MonitoredProcess;
using testing::TempDir;

// One send may take only part of the data, so this loops until everything is gone. MSG_NOSIGNAL
// matters because the program is killed during exchanges: writing to its closed socket must give
// an error here and not a SIGPIPE that ends the test.
bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The caller owns the returned descriptor; -1 means nothing is listening. Close-on-exec keeps it
// out of the programs the test starts, where an inherited copy would hold the connection open.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Ends when the other side closes or on an error. It relies on the service closing after its
// answer, which handle() asks for with a Connection: close header.
std::string read_to_end(int fd) {
  std::string data;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    data.append(buf, static_cast<size_t>(n));
  return data;
}

// A loopback HTTP proxy in front of the clip service that reports what passes
// through it. Its hook is asked at each event; when it answers true (it has
// killed the program), the exchange is dropped right there.
class KillProxy {
 public:
  using Hook = std::function<bool(const std::string& event)>;
  // One upload the service answered with 201, kept even if that answer was then dropped, so the
  // test can tell a repeated upload with a reason from one without.
  struct Accepted {
    std::string clip_id;
    bool answer_lost = false;  // the 201 never reached the program
  };

  // Port 0 lets the kernel pick a free port, which getsockname then reports. The thread starts
  // last because it uses the listening socket at once.
  KillProxy() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~KillProxy() {
    // Set before the socket is shut down: the shutdown makes the waiting accept fail, and the loop
    // then sees the flag and ends. Only after that thread is joined can no new worker appear.
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : workers_) t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Called after construction, since the service needs the proxy's address before its own port is
  // known.
  void set_upstream(int port) { upstream_ = port; }
  void set_hook(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<Accepted> accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  // The hook is copied under the lock but called outside it, because it may wait for the program's
  // process id and other connections must be able to go on meanwhile. With no hook set nothing is
  // ever dropped.
  bool fire(const std::string& event) {
    Hook hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    return hook && hook(event);
  }

  // Every connection gets its own thread, so one exchange held in its hook does not stop the
  // others. The threads stay in the list until the destructor joins them.
  void serve() {
    while (!stop_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] {
        handle(fd);
        ::close(fd);
      });
    }
  }

  // Carries one exchange: read the request head, sort it by method and path, forward head and
  // body, collect the whole answer, then pass it back. Events are fired between these steps, and
  // returning early closes the client's connection with the rest unsent.
  void handle(int client) {
    std::string head;
    char buf[65536];
    size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    // Body bytes may arrive in the same read as the head; they are kept here and forwarded first.
    std::string rest = head.substr(end + 4);
    // Keeps the line end of the last header but drops the blank line, so one more header can be
    // appended. For "A: b" the blank line's mark is found at 4 and 6 characters remain.
    head.resize(end + 2);
    const std::string line = head.substr(0, head.find("\r\n"));
    const bool post = line.rfind("POST ", 0) == 0;
    // Still holds the protocol version after the path, so the tests below compare only the
    // beginning.
    const std::string target = line.substr(line.find(' ') + 1);
    std::string kind = "other";
    if (target.rfind("/api/addon/me", 0) == 0)
      kind = "me";
    else if (post && target.rfind("/api/addon/clips", 0) == 0)
      kind = "upload";
    else if (target.rfind("/api/addon/clips/", 0) == 0)
      kind = "poll";
    else if (target.rfind("/dl/", 0) == 0)
      kind = "download";
    // Stays zero without a Content-Length header, and then no body is read or forwarded.
    size_t length = 0;
    {
      std::string lower = head;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The search runs on a lower-case copy of equal length, so the position fits the original
      // too. The leading line end keeps a longer header name with the same ending from matching,
      // and 17 is the length of the whole searched text.
      auto at = lower.find("\r\ncontent-length:");
      if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
    }
    // Fired before the service is contacted, so a program killed here has sent a request the
    // service never sees.
    if (fire(kind + "-head")) return;
    const std::string forward = head + "Connection: close\r\n\r\n";

    int up = connect_loopback(upstream_);
    if (up < 0) return;
    send_all(up, forward.data(), forward.size());
    size_t sent = 0;
    bool body_event = false;
    // Forwards first and asks the hook afterwards, so at the upload-body event the service already
    // holds at least 32768 bytes. The event comes once per request; false tells the caller to drop
    // the exchange.
    auto pass_body = [&](const char* data, size_t n) {
      send_all(up, data, n);
      sent += n;
      if (kind == "upload" && !body_event && sent >= 32768) {
        body_event = true;
        return !fire("upload-body");
      }
      return true;
    };
    // Takes no more than the announced length from the bytes that came with the head.
    if (!pass_body(rest.data(), std::min(rest.size(), length))) {
      ::close(up);
      return;
    }
    while (sent < length) {
      ssize_t n = ::recv(client, buf, std::min(sizeof buf, length - sent), 0);
      // A client that closes early and a hook that killed it end the same way: the service's
      // connection is closed with the upload incomplete.
      if (n <= 0 || !pass_body(buf, static_cast<size_t>(n))) {
        ::close(up);
        return;
      }
    }
    std::string answer = read_to_end(up);
    ::close(up);

    if (kind == "poll") {
      // The program polls every 5 s; the proxy asks for it until the clip has
      // ended, so that the program's first poll already sees the end.
      for (int i = 0; i < 1200; ++i) {
        // An answer that is no JSON object gives an empty status, which ends the waiting like a
        // finished clip does. With 1200 rounds of 50 ms the waiting lasts about a minute or more.
        Json body = parse_json_or_discarded(answer.substr(answer.find("\r\n\r\n") + 4));
        std::string status = body.is_object() ? body.value("status", std::string()) : "";
        if (status != "queued" && status != "processing") break;
        std::this_thread::sleep_for(50ms);
        up = connect_loopback(upstream_);
        if (up < 0) return;
        send_all(up, forward.data(), forward.size());
        answer = read_to_end(up);
        ::close(up);
      }
      if (fire("poll-done")) return;
    }
    if (kind == "upload" && answer.rfind("HTTP/1.1 201", 0) == 0) {
      Json body = parse_json_or_discarded(answer.substr(answer.find("\r\n\r\n") + 4));
      Accepted accepted{body.is_object() ? clip_id_text(body["clip_id"]) : "?", false};
      // The hook is asked before the entry is stored, so the record already says whether the
      // program will learn of its clip. If not, the service holds a clip whose id the program
      // never received.
      accepted.answer_lost = fire("upload-201");
      std::lock_guard lock(mutex_);
      accepted_.push_back(accepted);
      if (accepted.answer_lost) return;
    }
    size_t first = answer.size();
    // Splits a download so that the event falls in the middle of it. An answer of 100000 bytes is
    // cut after 16784, one of 10000 bytes after 5000. Other answers go out whole in the first
    // send, leaving nothing for the second.
    if (kind == "download") first = std::min<size_t>(answer.size() / 2, 16384 + 400);
    send_all(client, answer.data(), first);
    if (kind == "download" && fire("download-body")) return;
    send_all(client, answer.data() + first, answer.size() - first);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  // Atomic because the test thread sets it while worker threads may read it.
  std::atomic<int> upstream_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards the worker list, the hook and the accepted uploads, which the test thread shares with
  // the proxy's threads.
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  Hook hook_;
  std::vector<Accepted> accepted_;
};

// Stand-ins for ffmpeg and ffprobe that run the real tools, except for the one
// step named by $CRASH_HOLD: that one writes a piece of its output (ffmpeg),
// tells the test its process id and waits until it is killed.
const char* TOOL_SCRIPT = R"(
for a; do last=$a; done
step=
case "$0" in
  *ffprobe) case "$last" in
      *.part.mp4) step=probe-temp ;;
      *.mp4.part) step=probe-download ;;
      */replays/*) step=probe-replay ;;
    esac ;;
  *) case " $* " in
      *" -sseof "*) step=trim ;;
      *libx264*) step=shrink ;;
    esac ;;
esac
if [ -n "$step" ] && [ "$step" = "$CRASH_HOLD" ] && mkdir "$CRASH_DIR/held" 2>/dev/null; then
  case "$step" in trim|shrink) head -c 3000 /dev/urandom > "$last" ;; esac
  echo $$ > "$CRASH_DIR/held/pid.tmp" && mv "$CRASH_DIR/held/pid.tmp" "$CRASH_DIR/held/pid"
  exec sleep 300
fi
exec "$REAL" "$@")";

// A killed process keeps its /proc entry until its parent collects it, so the states Z and X count
// as gone, as does a missing entry.
bool process_gone(pid_t pid) {
  std::string stat;
  try {
    stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return true;
  }
  // The command name stands in parentheses and may contain some itself, so the last one is taken.
  // In "12 (sleep) S 1" the state letter is two characters after it.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// A complete, readable video: ffprobe reads every packet its index announces.
bool complete_video(const fs::path& path) {
  ProcessOptions o;
  o.timeout = 60;
  auto r =
      run_process({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                   "stream=codec_type,nb_frames,nb_read_packets", "-of", "csv=p=0", path.string()},
                  o);
  // Any error output fails the file even when ffprobe exits with 0, since it can report damaged
  // data and still finish normally.
  if (r.exit_code != 0 || !r.err.empty()) return false;
  return r.out.find("video,") != std::string::npos;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  // A folder that does not exist counts as empty. The result is sorted because directory order is
  // not fixed.
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "replays");
    fs::create_directories(dir_ / "tools");
    // The real tool's path is looked up now and written into the script. The script's own folder
    // comes first in the program's PATH, so calling the tool by name from there would start the
    // script again.
    for (const char* tool : {"ffmpeg", "ffprobe"})
      testing::write_script(dir_ / "tools" / tool,
                            std::string("REAL=") + which(tool).value_or(tool) + TOOL_SCRIPT);
    // The service is told the proxy's address as its public one, so that download links it hands
    // out lead through the proxy as well.
    service_ = std::make_unique<LocalClipService>(
        dir_ / "service", std::vector<std::string>{"--ffmpeg-threads", "2", "--max-bytes",
                                                   "1000000", "--public-url", proxy_.url()});
    const std::string url = service_->api();
    proxy_.set_upstream(std::stoi(url.substr(url.rfind(':') + 1)));
    // A failed assertion inside link() returns only from link(); this wrapper makes it stop the
    // set-up too.
    ASSERT_NO_FATAL_FAILURE(link());
  }

  static std::string program(const std::string& relative) {
    return (testing::binary_dir() / relative).string();
  }

  std::vector<std::string> env(const std::string& hold = "") const {
    const char* path = std::getenv("PATH");
    return {"HOME=" + (dir_ / "home").string(),
            "XDG_CONFIG_HOME=",
            "DBUS_SESSION_BUS_ADDRESS=",
            "VEXTREL_API=" + proxy_.url(),
            "PATH=" + (dir_ / "tools").string() + ":" + (path ? path : "/usr/bin:/bin"),
            "CRASH_HOLD=" + hold,
            "CRASH_DIR=" + dir_.path().string()};
  }

  void link() { ASSERT_EQ(service_->link_headless(env()), ""); }

  // One kill point: the nth proxy event of that name, or a held tool step.
  struct Kill {
    Kill(std::string event = "", int nth = 1, std::string hold = "")
        : event(std::move(event)), nth(nth), hold(std::move(hold)) {}
    std::string event;
    int nth;
    std::string hold;
  };
  struct RunResult {
    bool killed = false;
    std::vector<Json> events;
    int status = -1;  // the program's exit status (-1: still running after the wait)
    std::string err;  // what it wrote to standard error
  };

  // Runs `Vextrel --process` on a fresh copy of `replay` and kills it at `kill`.
  RunResult run(const fs::path& replay, int seconds, const Kill& kill = {}) {
    // Each run gets a replay under a new name, so the counter also says how many raw clips must
    // exist at the end.
    const fs::path copy = dir_ / "replays" / ("r" + std::to_string(++replays_) + ".mp4");
    fs::copy_file(replay, copy);
    // The script's mkdir of this folder succeeds once and so picks a single call to hold. Left
    // over from an earlier run, it would keep the wanted step from being held.
    fs::remove_all(dir_ / "held");
    // Shared with the proxy's threads, which may still ask the hook after this run.
    struct State {
      Kill kill;
      std::atomic<pid_t> pid{-1};
      std::atomic<bool> killed{false};
      std::atomic<int> seen{0};
    };
    auto state = std::make_shared<State>();
    state->kill = kill;
    // Only events of the chosen name are counted, over all connections of the run, and exactly the
    // nth one kills. The hook is set before the program starts, so it waits until the process id
    // is known.
    proxy_.set_hook([state](const std::string& event) {
      if (state->kill.event.empty() || event != state->kill.event ||
          ++state->seen != state->kill.nth)
        return false;
      while (state->pid.load() <= 0) std::this_thread::sleep_for(1ms);
      // Marked before the kill: the test reads the mark as soon as the program is gone.
      state->killed = true;
      ::kill(state->pid.load(), SIGKILL);
      return true;
    });
    RunResult result;
    int watch = -1;
    // The watch is placed before the program starts, so the first write cannot be missed. The raw
    // folder must already exist, which the earlier steps see to.
    if (kill.hold == "copy") {
      watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      ::inotify_add_watch(watch, (dir_ / "lib" / "Vextrel" / "raw").c_str(), IN_MODIFY);
    }
    {
      // Lives in its own block, so the child object is gone before the hook is cleared.
      MonitoredProcess child(
          {program("desktop/Vextrel"), "--process", copy.string(), "--seconds",
           std::to_string(seconds), "--layout", "crop", "--save-dir", (dir_ / "lib").string()},
          {.env = env(kill.hold), .cwd = ""});
      state->pid = child.pid();
      if (kill.hold == "copy") {
        // The plain copy runs inside the program: it is killed at the first
        // write into the raw clip's working file that the kernel reports.
        bool seen = false;
        // Up to 3000 waits of 100 ms, five minutes in all, so a program that never copies cannot
        // hang the test.
        for (int i = 0; i < 3000 && !seen; ++i) {
          pollfd p{watch, POLLIN, 0};
          if (::poll(&p, 1, 100) <= 0) continue;
          alignas(inotify_event) char buf[4096];
          ssize_t n = ::read(watch, buf, sizeof buf);
          // One read can return several records of different sizes: each is a fixed header
          // followed by as many name bytes as its len says.
          for (ssize_t at = 0; at < n;) {
            auto* e = reinterpret_cast<inotify_event*>(buf + at);
            if (e->len && ends_with(e->name, ".part.mp4")) seen = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          }
        }
        if (seen) {
          ::kill(state->pid.load(), SIGKILL);
          state->killed = true;
        }
      } else if (!kill.hold.empty()) {
        const fs::path held = dir_ / "held" / "pid";
        // The script writes the id under another name and then moves it, so once this file exists
        // it is complete. Waiting ends after five minutes.
        for (int i = 0; i < 30000 && !fs::exists(held); ++i) std::this_thread::sleep_for(10ms);
        if (fs::exists(held)) {
          // The script replaces itself with sleep through exec and keeps its process id, so this
          // number is the held tool itself.
          const pid_t tool = std::stoi(testing::read_file(held));
          ::kill(state->pid.load(), SIGKILL);
          state->killed = true;
          // The tool has five seconds to end by itself after the program is killed. If it does
          // not, it is killed here so it cannot linger, and the check below fails.
          bool gone = false;
          for (int i = 0; i < 500 && !(gone = process_gone(tool)); ++i)
            std::this_thread::sleep_for(10ms);
          if (!gone) ::kill(tool, SIGKILL);
          EXPECT_TRUE(gone) << kill.hold << ": the held tool outlived the program";
        }
      }
      while (auto line = child.next_line(300s)) result.events.push_back(parse_json(*line));
      result.status = child.wait(30s).value_or(-1);
      result.err = child.err();
    }
    // Requests of this run may still be in a proxy thread that copied the old hook; they keep its
    // shared state alive and cannot touch the next run's.
    proxy_.set_hook({});
    if (watch >= 0) ::close(watch);
    result.killed = state->killed;
    return result;
  }

  // Makes a test picture video of the given length. The -g value equals the frame rate, so key
  // frames are at most one second apart, and extra options go before the output path.
  fs::path make_replay(const std::string& name, double seconds, const std::string& size, int rate,
                       const std::vector<std::string>& extra = {}) {
    const fs::path path = dir_ / name;
    std::vector<std::string> argv{
        "ffmpeg",   "-v",
        "error",    "-y",
        "-f",       "lavfi",
        "-i",       "testsrc2=size=" + size + ":rate=" + std::to_string(rate),
        "-t",       std::to_string(seconds),
        "-c:v",     "libx264",
        "-preset",  "ultrafast",
        "-pix_fmt", "yuv420p",
        "-g",       std::to_string(rate)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(path.string());
    ProcessOptions o;
    o.timeout = 120;
    EXPECT_EQ(run_process(argv, o).exit_code, 0);
    return path;
  }

  // Order matters: the service is given the proxy's address, so the proxy is built first, and the
  // folder is removed last because members are destroyed in reverse.
  TempDir dir_;
  KillProxy proxy_;
  std::unique_ptr<LocalClipService> service_;
  int replays_ = 0;
};

TEST_F(CrashSafety, EveryKilledJobIsFinishedOnceByALaterRun) {
  // The inputs are chosen to force different paths. A 10 s clip of a 12 s replay has to be cut,
  // while the 10 s replay is used whole. The big one aims at 2 Mbit/s, some 2.5 MB for 10 s, above
  // the 1000000 bytes given to the service, so it must be shrunk.
  const fs::path short_replay = make_replay("short.mp4", 12, "160x90", 10);
  const fs::path two_part = make_replay("long.mp4", 64, "160x90", 2);
  const fs::path big = make_replay("big.mp4", 12, "640x360", 10, {"-b:v", "2M"});
  const fs::path whole_replay = make_replay("whole.mp4", 10, "320x180", 10);  // copied, not cut

  struct Step {
    const char* what;
    fs::path replay;
    int seconds;
    Kill kill;
  };
  // An entry names either a proxy event, with 2 for its second occurrence in the run, or a held
  // step with an empty event. Jobs pile up in one library, so a run can meet work left by the
  // kills before it.
  const std::vector<Step> steps = {
      {"second download of a two-part clip", two_part, 120, {"download-head", 2}},
      {"ffprobe of the replay", short_replay, 10, {"", 1, "probe-replay"}},
      {"trim, half written", short_replay, 10, {"", 1, "trim"}},
      {"ffprobe of the trimmed clip", short_replay, 10, {"", 1, "probe-temp"}},
      {"plain copy of the replay", whole_replay, 10, {"", 1, "copy"}},
      {"asking for the account", short_replay, 10, {"me-head"}},
      {"upload begins", short_replay, 10, {"upload-head"}},
      {"mid-upload", short_replay, 10, {"upload-body"}},
      {"201 in flight", short_replay, 10, {"upload-201"}},
      {"processing wait", short_replay, 10, {"poll-head"}},
      {"clip done, answer in flight", short_replay, 10, {"poll-done"}},
      {"download begins", short_replay, 10, {"download-head"}},
      {"mid-download", short_replay, 10, {"download-body"}},
      {"ffprobe of the download", short_replay, 10, {"", 1, "probe-download"}},
      {"shrink, half written", big, 10, {"", 1, "shrink"}},
      {"second account request", short_replay, 10, {"me-head", 2}},
      {"second upload, mid-body", short_replay, 10, {"upload-body", 2}},
      {"second 201 in flight", short_replay, 10, {"upload-201", 2}},
      {"second processing wait", short_replay, 10, {"poll-head", 2}},
      {"second download begins", short_replay, 10, {"download-head", 2}},
      {"second mid-download", short_replay, 10, {"download-body", 2}},
      {"upload begins again", short_replay, 10, {"upload-head"}},
      {"ffprobe of the replay again", short_replay, 10, {"", 1, "probe-replay"}},
  };
  int kills = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // The run's events and error output are gathered only to explain a kill point that was not
    // reached.
    RunResult r = run(step.replay, step.seconds, step.kill);
    std::string said;
    for (const auto& e : r.events) said += "\n  " + dump_line(e);
    EXPECT_TRUE(r.killed) << "the kill point was never reached; the run ended with status "
                          << r.status << " and said:" << said << "\n"
                          << r.err;
    kills += r.killed ? 1 : 0;
  }
  // A run without a kill finishes everything still waiting.
  RunResult last = run(short_replay, 10);
  // Stops here if nothing was reported, since back() on an empty vector is undefined.
  ASSERT_FALSE(last.events.empty());
  EXPECT_EQ(last.events.back()["event"], "done") << dump_line(last.events.back());

  const fs::path lib = dir_ / "lib" / "Vextrel";
  EXPECT_EQ(names_in(lib / "pending"), std::vector<std::string>{});
  std::vector<std::string> raws;
  for (const auto& name : names_in(lib / "raw")) {
    EXPECT_FALSE(ends_with(name, ".part.mp4") || ends_with(name, ".upload.mp4")) << name;
    raws.push_back(name);
  }
  // One raw clip for each of the 24 runs, 23 with a kill point and the last without: no replay may
  // be lost or stored twice.
  EXPECT_EQ(raws.size(), static_cast<size_t>(replays_));

  std::set<std::string> expected_files, clip_ids;
  int done = 0;
  for (const auto& raw : raws) {
    SCOPED_TRACE(raw);
    EXPECT_TRUE(complete_video(lib / "raw" / raw));
    // The sidecar shares the raw clip's base name, which is how a finished clip is matched to its
    // source.
    const fs::path sidecar = lib / "formatted" / (clip_base_name(raw) + ".json");
    if (!fs::exists(sidecar)) {
      ADD_FAILURE() << "no sidecar: the clip was lost";
      continue;
    }
    Json record = parse_json_or_discarded(testing::read_file(sidecar));
    ASSERT_TRUE(record.is_object()) << "sidecar is not valid JSON";
    EXPECT_EQ(record["status"], "done");
    EXPECT_FALSE(record["formatted"].empty());
    // Ids are collected in a set, so two raw clips that ended with the same id would leave it
    // smaller than the number of clips, which is checked further down.
    clip_ids.insert(clip_id_text(record["clip_id"]));
    expected_files.insert(sidecar.filename().string());
    for (const auto& file : record["formatted"]) {
      const fs::path path = file.get<std::string>();
      EXPECT_TRUE(complete_video(path)) << path;
      expected_files.insert(path.filename().string());
    }
    ++done;
  }
  // Nothing else in the formatted folder: no ".part", no orphan, no "-2" copy.
  const auto formatted = names_in(lib / "formatted");
  // Equality works both ways: a file no sidecar mentions fails as well as a mentioned one that is
  // missing.
  EXPECT_EQ(std::set<std::string>(formatted.begin(), formatted.end()), expected_files);

  // One upload per clip, besides the uploads whose 201 never arrived.
  const auto accepted = proxy_.accepted();
  int lost_answers = 0;
  std::map<std::string, int> per_clip;
  for (const auto& a : accepted) {
    if (a.answer_lost) {
      ++lost_answers;
      // The program never saw this id, so no sidecar can name it; the clip must have been sent
      // again and finished under another.
      EXPECT_EQ(clip_ids.count(a.clip_id), 0u);
    } else {
      ++per_clip[a.clip_id];
    }
  }
  EXPECT_EQ(clip_ids.size(), raws.size());
  // Each id in a sidecar was accepted exactly once with its answer delivered. Zero would mean an
  // id the proxy never saw.
  for (const auto& id : clip_ids) EXPECT_EQ(per_clip[id], 1) << "clip " << id;
  // Accounts for every upload: one per clip plus those whose answer was dropped, so a needless
  // extra upload makes the sum too large.
  EXPECT_EQ(accepted.size(), raws.size() + static_cast<size_t>(lost_answers));
  EXPECT_GE(kills, 20);
  std::cout << "kills tried: " << kills << ", clips: " << raws.size()
            << ", clips lost: " << static_cast<int>(raws.size()) - done
            << ", uploads accepted: " << accepted.size() << " (" << lost_answers
            << " of them with their 201 lost)" << std::endl;
}

}  // namespace
}  // namespace vextrel
