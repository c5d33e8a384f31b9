// The Vextrel plugin inside the real OBS Studio, on a virtual X display, in a
// network namespace where only loopback is up, with the real local clip service.
//
// The plugin is installed where OBS loads a user's plugins, with Vextrel next to
// it; obs-websocket presses the plugin's hotkey. One OBS run covers a press
// with the replay buffer off, a press on a computer that is not linked, and,
// once linked, a press that ends in vertical clips in the library, and a press
// just before OBS quits, whose clip job finishes after OBS has gone.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "support/monitored_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "vextrel_client/json_out.h"
#include "vextrel_client/process.h"
#include "vextrel_desktop/obsconfig.h"
#include "vextrel_desktop/obsws.h"

// Last: Xlib defines macros such as None and Status.
#include <X11/Xlib.h>

extern char** environ;

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MonitoredProcess;
using testing::TempDir;

const char* const HOTKEY = "vextrel.clip_that";

bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

std::string read_text(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// OBS in a process group of its own with its output in a log file; killed with
// its group when the test ends early.
class Obs {
 public:
  Obs(const std::vector<std::string>& env_overrides, const fs::path& log) {
    auto path = which("obs");
    if (!path) throw std::system_error(ENOENT, std::generic_category(), "obs");
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e), name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& o : env_overrides) replaced = replaced || o.rfind(name, 0) == 0;
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), env_overrides.begin(), env_overrides.end());
    std::vector<std::string> args = {"obs", "--disable-shutdown-check", "--disable-updater",
                                     "--multi"};
    std::vector<char*> c_args, c_env;
    for (auto& a : args) c_args.push_back(a.data());
    c_args.push_back(nullptr);
    for (auto& e : env) c_env.push_back(e.data());
    c_env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    int rc = posix_spawn(&pid_, path->c_str(), &actions, &attr, c_args.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "obs");
  }
  ~Obs() {
    ::kill(-pid_, SIGKILL);
    if (!status_)
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
  }
  Obs(const Obs&) = delete;
  Obs& operator=(const Obs&) = delete;

  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    wait_until(limit, [&] {
      int status = 0;
      pid_t w = ::waitpid(pid_, &status, WNOHANG);
      if (w == pid_)
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      else if (w < 0 && errno != EINTR)
        status_ = -1;
      return status_.has_value();
    });
    return status_;
  }
  bool running() { return !wait_for(0ms); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

void write_proc_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

// This process moves into a new network namespace with loopback up (needs root
// or unprivileged user namespaces).
std::string enter_loopback_only_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      return std::string("cannot create a network namespace: ") + std::strerror(errno);
    write_proc_file("/proc/self/setgroups", "deny");
    write_proc_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    write_proc_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no socket";
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  int err = errno;
  ::close(fd);
  return ok ? "" : std::string("cannot bring loopback up: ") + std::strerror(err);
}

// Runs of the real-OBS tests take turns (obs_running() sees every OBS); the
// same lock file as the other real OBS test.
bool take_machine_wide_turn(std::chrono::milliseconds limit) {
  const fs::path lock = fs::temp_directory_path() / "vextrel-real-obs-test.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  return wait_until(limit, [fd] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; });
}

bool port_listens(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Closes OBS's main window the way a window manager does for a click on its
// close button.
bool request_close(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return false;
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  bool sent = false;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attrs;
      char* title = nullptr;
      if (!XGetWindowAttributes(display, children[i], &attrs) || attrs.map_state != IsViewable ||
          !XFetchName(display, children[i], &title) || !title)
        continue;
      bool main = std::string(title).rfind("OBS ", 0) == 0;
      XFree(title);
      if (!main) continue;
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, children[i], False, NoEventMask, &event);
      sent = true;
    }
    if (children) XFree(children);
  }
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}

class PluginInRealObs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { network_error_ = enter_loopback_only_network(); }

  void SetUp() override {
    ASSERT_EQ(network_error_, "") << "the OBS test needs its own network namespace (run as root)";
    ASSERT_TRUE(which("obs")) << "OBS Studio is not installed; run scripts/setup";
    ASSERT_TRUE(fs::exists(plugin_module()))
        << "the plugin was not built (libobs-dev missing?); run scripts/setup";
    ASSERT_TRUE(take_machine_wide_turn(10min)) << "another OBS test kept running";
    ASSERT_FALSE(obs_running()) << "an OBS Studio runs already; close it for this test";

    service_ = std::make_unique<MonitoredProcess>(
        std::vector<std::string>{program("service/vextrel-service"), "--port", "0", "--data",
                                 (tmp_ / "service").string(), "--ffmpeg-threads", "2"});
    auto first = service_->next_line(30s);
    ASSERT_TRUE(first && first->rfind("listening on ", 0) == 0) << first.value_or("(nothing)");
    api_ = first->substr(std::string("listening on ").size());

    home_ = tmp_.path() / "home";
    config_ = home_ / ".config";
    obs_dir_ = config_ / "obs-studio";
    library_ = home_ / "Videos" / "Vextrel";
    fs::create_directories(obs_dir_);
    display_ = std::make_unique<testing::Xvfb>();
  }

  void TearDown() override {
    if (HasFailure()) {
      std::string log = obs_output();
      if (log.size() > 8000) log = log.substr(log.size() - 8000);
      std::cerr << "---- end of OBS output ----\n" << log << "\n";
    }
    obs_.reset();
    display_.reset();
  }

  static std::string program(const std::string& relative) {
    return (testing::binary_dir() / relative).string();
  }
  static fs::path plugin_module() {
    return testing::binary_dir() / "plugins" / "obs" / "vextrel-obs.so";
  }
  fs::path obs_log() const { return tmp_ / "obs.log"; }

  // Environment of OBS and of our own Vextrel runs: the test's home, no session
  // bus (the device token stays in its file), the local clip service.
  std::vector<std::string> env() const {
    return {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + config_.string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp_ / "no-bus").string(),
            "VEXTREL_API=" + api_};
  }

  // The plugin where OBS loads a user's plugins, with Vextrel next to it, as
  // "cmake --install --component obs-plugin" lays it out.
  void install_plugin() {
    const fs::path dir = obs_dir_ / "plugins" / "vextrel-obs";
    fs::create_directories(dir / "bin" / "64bit");
    fs::copy_file(plugin_module(), dir / "bin" / "64bit" / "vextrel-obs.so");
    fs::copy_file(program("desktop/Vextrel"), dir / "bin" / "64bit" / "Vextrel");
    fs::copy(testing::source_dir() / "plugins" / "obs" / "data", dir / "data",
             fs::copy_options::recursive);
  }

  // A profile made before OBS's first start: small canvas, simple output with
  // the replay buffer enabled (OBS reads RecRB only when a profile loads).
  EnableResult prepare_obs_config() {
    testing::write_file(obs_dir_ / "global.ini",
                        "[General]\nFirstRun=true\nLastVersion=486539266\nConfirmOnExit=false\n"
                        "[Basic]\nProfile=Untitled\nProfileDir=Untitled\n"
                        "SceneCollection=Untitled\nSceneCollectionFile=Untitled\n");
    EnableResult enabled = enable_websocket(obs_dir_);
    replays_ = tmp_ / "replays";
    fs::create_directories(replays_);
    testing::write_file(
        obs_dir_ / "basic" / "profiles" / "Untitled" / "basic.ini",
        "[General]\nName=Untitled\n"
        "[Video]\nBaseCX=640\nBaseCY=360\nOutputCX=640\nOutputCY=360\nFPSCommon=30\n"
        "[Output]\nMode=Simple\n"
        "[SimpleOutput]\nRecRB=true\nRecRBTime=20\nRecFormat=mkv\nFilePath=" +
            replays_.string() + "\n");
    return enabled;
  }

  void start_obs() {
    auto e = env();
    e.push_back("DISPLAY=" + display_->display());
    e.push_back("QT_QPA_PLATFORM=xcb");
    obs_ = std::make_unique<Obs>(e, obs_log());
  }

  bool quit_obs() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      request_close(display_->display());
      if (auto status = obs_->wait_for(3s)) return *status == 0;
    }
    return false;
  }

  // Waits for a line of OBS's log that contains `text`.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit) {
    return wait_until(limit, [&] { return obs_output().find(text) != std::string::npos; });
  }

  // What OBS logged: its output, and the log files it keeps in its folder.
  std::string obs_output() const {
    std::string text = read_text(obs_log());
    std::error_code ec;
    for (fs::directory_iterator it(obs_dir_ / "logs", ec), end; !ec && it != end; it.increment(ec))
      text += read_text(it->path());
    return text;
  }

  void link() {
    std::vector<std::string> e = env();
    MonitoredProcess::Options options;
    options.env = e;
    MonitoredProcess child({program("desktop/Vextrel"), "--link", "--no-browser"}, options);
    auto code_line = child.next_line(30s);
    ASSERT_TRUE(code_line);
    Json code = parse_json(*code_line);
    ASSERT_EQ(code["event"], "code") << *code_line;
    ProcessOptions o;
    o.timeout = 30;
    auto approve =
        run_process({program("service/vextrel-service"), "approve", code["code"].get<std::string>(),
                     "--data", (tmp_ / "service").string()},
                    o);
    ASSERT_EQ(approve.exit_code, 0) << approve.out << approve.err;
    auto linked = child.next_line(30s);
    ASSERT_TRUE(linked);
    EXPECT_EQ(parse_json(*linked)["event"], "linked");
    EXPECT_EQ(child.wait(10s), 0);
  }

  // Lines the clip service has written since the last call.
  std::vector<std::string> service_lines() {
    std::vector<std::string> lines;
    while (auto line = service_->next_line(200ms)) lines.push_back(*line);
    return lines;
  }

  static std::size_t count_files(const fs::path& dir, const std::string& suffix) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      n += name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    return n;
  }

  TempDir tmp_;
  fs::path home_, config_, obs_dir_, library_, replays_;
  std::string api_;
  std::unique_ptr<MonitoredProcess> service_;
  std::unique_ptr<testing::Xvfb> display_;
  std::unique_ptr<Obs> obs_;
  inline static std::string network_error_;
};

TEST_F(PluginInRealObs, HotkeyStartsTheBufferThenClipsIntoTheLibrary) {
  install_plugin();
  EnableResult ws = prepare_obs_config();
  start_obs();
  ASSERT_TRUE(wait_until(90s, [&] { return !obs_->running() || port_listens(ws.port); }) &&
              obs_->running())
      << "OBS's websocket server did not start";

  // OBS loaded the plugin from the user's folder, with its texts, and found Vextrel.
  EXPECT_TRUE(wait_for_log("[vextrel-obs] loaded", 10s));
  std::string log = obs_output();
  EXPECT_NE(log.find("vextrel-obs.so"), std::string::npos) << "not in OBS's module list";
  EXPECT_NE(log.find("[vextrel-obs] using " +
                     (obs_dir_ / "plugins" / "vextrel-obs" / "bin" / "64bit" / "Vextrel").string()),
            std::string::npos);

  OBSClient obs("127.0.0.1", ws.port, ws.password);
  obs.connect();
  Json hotkeys = obs.call("GetHotkeyList")["hotkeys"];
  EXPECT_NE(std::find(hotkeys.begin(), hotkeys.end(), HOTKEY), hotkeys.end()) << hotkeys.dump();

  // The replay buffer encodes nothing without a video source.
  std::string scene = obs.call("GetCurrentProgramScene")["currentProgramSceneName"];
  obs.call("CreateInput", Json{{"sceneName", scene},
                               {"inputName", "Colour"},
                               {"inputKind", "color_source_v3"},
                               {"inputSettings", {{"width", 640}, {"height", 360}}}});
  auto buffer_active = [&] {
    return obs.call("GetReplayBufferStatus").value("outputActive", false);
  };
  ASSERT_FALSE(buffer_active());

  // A press with the buffer off starts it and asks for another press.
  obs.call("TriggerHotkeyByName", Json{{"hotkeyName", HOTKEY}});
  ASSERT_TRUE(wait_until(30s, buffer_active)) << "the hotkey did not start the replay buffer";
  EXPECT_TRUE(wait_for_log("[vextrel-obs] user: Starting the replay buffer", 5s));
  std::this_thread::sleep_for(3s);  // a little video in the buffer

  // Not linked: the replay is saved, Vextrel says "not connected", nothing is sent.
  obs.call("TriggerHotkeyByName", Json{{"hotkeyName", HOTKEY}});
  ASSERT_TRUE(wait_for_log("[vextrel-obs] user: This computer is not connected", 60s));
  EXPECT_EQ(count_files(replays_, ".mkv"), 1u);
  EXPECT_EQ(count_files(library_ / "raw", ".mp4"), 0u);
  for (const auto& line : service_lines())
    EXPECT_EQ(line.find("/api/addon/"), std::string::npos) << line;

  // Linked: the next press ends in vertical clips of the saved replay.
  ASSERT_NO_FATAL_FAILURE(link());
  std::this_thread::sleep_for(2s);
  obs.call("TriggerHotkeyByName", Json{{"hotkeyName", HOTKEY}});
  const std::string ready = "[vextrel-obs] user: Your Short is ready: ";
  ASSERT_TRUE(wait_until(240s, [&] {
    std::string text = obs_output();
    return text.find(ready) != std::string::npos ||
           text.find("[vextrel-obs] user: The clip") != std::string::npos ||
           text.find("[vextrel-obs] user: Vextrel") != std::string::npos;
  }));
  log = obs_output();
  auto at = log.find(ready);
  ASSERT_NE(at, std::string::npos) << "no vertical clip";
  std::string first = log.substr(at + ready.size());
  first = first.substr(0, first.find_first_of(" \n"));
  EXPECT_EQ(fs::path(first).parent_path(), library_ / "formatted");
  EXPECT_NE(first.find("_" + scene + "_"), std::string::npos) << "scene label: " << first;
  ProcessOptions o;
  o.timeout = 30;
  auto probe = run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", first},
                           o);
  EXPECT_EQ(probe.out.substr(0, 9), "1080,1920") << probe.out << probe.err;
  EXPECT_EQ(count_files(replays_, ".mkv"), 2u);
  EXPECT_EQ(count_files(library_ / "raw", ".mp4"), 1u);
  EXPECT_EQ(count_files(library_ / "formatted", ".json"), 1u) << "no sidecar record";
  EXPECT_NE(log.find("[vextrel-obs] user: Replay copied to " + (library_ / "raw").string()),
            std::string::npos);

  // Quitting OBS while a clip job runs: OBS quits at once and the job finishes
  // on its own, clips and all.
  auto count = [&](const std::string& text) {
    std::string all = obs_output();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  const std::string started = "[vextrel-obs] user: Replay saved. Making your Short";
  const std::size_t jobs_before = count(started);
  obs.call("TriggerHotkeyByName", Json{{"hotkeyName", HOTKEY}});
  ASSERT_TRUE(wait_until(30s, [&] { return count(started) > jobs_before; }));
  obs.close();
  ASSERT_TRUE(quit_obs()) << "OBS did not quit cleanly with a clip job running";
  EXPECT_TRUE(wait_for_log("goes on by itself", 1s));
  // OBS saved the hotkey's binding (none here) with its scene collection.
  Json collection = parse_json(read_text(obs_dir_ / "basic" / "scenes" / "Untitled.json"));
  const Json& saved = collection["modules"]["vextrel-obs"];
  EXPECT_TRUE(saved.is_object() && saved.contains("clip_that")) << collection["modules"].dump();
  EXPECT_TRUE(wait_until(240s, [&] { return count_files(library_ / "formatted", ".json") == 2; }))
      << "the clip job did not finish after OBS quit";
  EXPECT_EQ(count_files(library_ / "raw", ".mp4"), 2u);
}

}  // namespace
}  // namespace vextrel::desktop
