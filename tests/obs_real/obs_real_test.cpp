// The OBS integration against a real OBS Studio on a virtual X display.
//
// OBS tries to reach the internet when it starts, so this test process first
// moves into a network namespace of its own where only loopback is up; the X
// server, OBS and our clients all live there. OBS runs twice: once to make its
// first-run configuration, once after we switched its websocket server on.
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

#include <system_error>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/monitored_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "vextrel_client/process.h"
#include "vextrel_desktop/engine.h"
#include "vextrel_desktop/obsconfig.h"
#include "vextrel_desktop/obsws.h"

// Last: Xlib defines macros such as None and Status.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Version 29.0.2 as OBS stores it in LastVersion; with FirstRun set, OBS skips its wizard.
const char* const FIRST_RUN_GLOBAL_INI =
    "[General]\nFirstRun=true\nLastVersion=486539266\nConfirmOnExit=false\n";

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Polls `ready` every 100 ms until it holds or `limit` has passed.
bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// A program of the test, in a process group of its own with its output in a log
// file. Whatever of that group still runs when the object goes away is killed and
// reaped, also when the test fails.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::vector<std::string>& env_overrides,
          const fs::path& log) {
    auto path = which(argv.at(0));
    if (!path) throw std::system_error(ENOENT, std::generic_category(), argv[0]);
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e), name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& o : env_overrides) replaced = replaced || o.rfind(name, 0) == 0;
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), env_overrides.begin(), env_overrides.end());
    std::vector<std::string> args = argv;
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
    if (rc != 0) throw std::system_error(rc, std::generic_category(), argv[0]);
  }
  ~Program() {
    ::kill(-pid_, SIGKILL);  // the group: helpers the program started go too
    if (!status_)
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The exit status (128 + signal when a signal ended it) once the program has
  // ended; nothing when it still runs after `limit`.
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

// Moves this process into a new network namespace and brings loopback up. Needs
// root, or unprivileged user namespaces (then a user namespace mapping our own ids).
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

// obs_running() sees every OBS on the computer, so runs of this test (say, of two
// build trees) take turns through a lock file; the lock ends with the process.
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

// A virtual X display with a client connection for finding and closing windows.
class VirtualDisplay {
 public:
  VirtualDisplay() : display_(XOpenDisplay(server_.display().c_str())) {
    if (!display_) throw std::runtime_error("cannot open display " + server_.display());
  }
  ~VirtualDisplay() { XCloseDisplay(display_); }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::string& name() const { return server_.display(); }

  // The mapped top-level window whose title begins with `prefix`; 0 when none.
  Window find_window(const std::string& prefix) {
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(display_, children[i], &attrs) || attrs.map_state != IsViewable)
        continue;
      char* title = nullptr;
      if (XFetchName(display_, children[i], &title) && title) {
        if (std::string(title).rfind(prefix, 0) == 0) found = children[i];
        XFree(title);
      }
    }
    if (children) XFree(children);
    return found;
  }

  // What a window manager sends when the user clicks a window's close button.
  void request_close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  testing::Xvfb server_;  // stopped last: declared first
  Display* display_;
};

class RealObs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { network_error_ = enter_loopback_only_network(); }

  void SetUp() override {
    ASSERT_EQ(network_error_, "") << "the OBS test needs its own network namespace (run as root)";
    ASSERT_TRUE(which("obs")) << "OBS Studio is not installed; run scripts/setup";
    ASSERT_TRUE(which("Xvfb")) << "Xvfb is not installed; run scripts/setup";
    ASSERT_TRUE(take_machine_wide_turn(10min)) << "another OBS test kept running";
    ASSERT_FALSE(obs_running()) << "an OBS Studio runs already; close it for this test";
    home_ = tmp_.path() / "home";
    obs_dir_ = home_ / ".config" / "obs-studio";
    fs::create_directories(obs_dir_);
    display_ = std::make_unique<VirtualDisplay>();
  }

  void TearDown() override {
    if (HasFailure()) {
      for (int i = 1; i <= runs_; ++i) {
        std::string log = read_text(log_path(i));
        if (log.size() > 6000) log = log.substr(log.size() - 6000);
        std::cerr << "---- end of OBS output, run " << i << " ----\n" << log << "\n";
      }
    }
    obs_.reset();
    display_.reset();
  }

  fs::path log_path(int run) const { return tmp_ / ("obs-" + std::to_string(run) + ".log"); }

  void start_obs() {
    obs_ = std::make_unique<Program>(
        std::vector<std::string>{"obs", "--disable-shutdown-check", "--disable-updater", "--multi"},
        std::vector<std::string>{"DISPLAY=" + display_->name(), "HOME=" + home_.string(),
                                 "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp_ / "no-bus").string(),
                                 "QT_QPA_PLATFORM=xcb"},
        log_path(++runs_));
  }

  // Waits for OBS's main window; false when it does not show within a minute.
  bool wait_for_main_window() {
    return wait_until(60s,
                      [&] { return !obs_->running() || display_->find_window("OBS ") != 0; }) &&
           obs_->running();
  }

  // Quits OBS the way a user does, so that it saves its settings. The close
  // request is repeated while OBS is still starting up and may not take it yet.
  bool quit_obs() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Window w = display_->find_window("OBS ")) display_->request_close(w);
      if (auto status = obs_->wait_for(3s)) return *status == 0;
    }
    return false;
  }

  TempDir tmp_;
  fs::path home_, obs_dir_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<Program> obs_;
  int runs_ = 0;
  inline static std::string network_error_;
};

TEST_F(RealObs, SwitchesTheServerOnAndSavesAReplay) {
  write_text(obs_dir_ / "global.ini", FIRST_RUN_GLOBAL_INI);

  // First run: OBS writes its configuration, with the websocket server off.
  start_obs();
  ASSERT_TRUE(wait_for_main_window()) << "OBS did not open its window";
  EXPECT_TRUE(obs_running());
  ASSERT_TRUE(quit_obs()) << "OBS did not quit cleanly";
  EXPECT_FALSE(obs_running());

  auto state = read_state(obs_dir_);
  ASSERT_TRUE(state) << "no websocket settings after OBS's first run";
  EXPECT_FALSE(state->enabled);
  EXPECT_TRUE(state->auth);
  EXPECT_EQ(state->source, obs_dir_ / "global.ini");

  // With OBS closed: switch the server on, and give the profile a small canvas,
  // a replay buffer and a folder of our own for the replays.
  EnableResult enabled = enable_websocket(obs_dir_);
  EXPECT_TRUE(enabled.changed);
  EXPECT_EQ(enabled.port, DEFAULT_PORT);
  EXPECT_FALSE(enabled.password.empty());
  EXPECT_NE(std::find(enabled.files.begin(), enabled.files.end(), obs_dir_ / "global.ini"),
            enabled.files.end());

  const fs::path replays = tmp_ / "replays";
  fs::create_directories(replays);
  const fs::path profile = obs_dir_ / "basic" / "profiles" / "Untitled" / "basic.ini";
  ASSERT_TRUE(fs::exists(profile));
  TextFile basic = _read_text(profile);
  std::string text = ini_set_section(
      basic.text, "Video",
      {{"BaseCX", "640"}, {"BaseCY", "360"}, {"OutputCX", "640"}, {"OutputCY", "360"}});
  text = ini_set_section(text, "Output", {{"Mode", "Simple"}});
  text = ini_set_section(text, "SimpleOutput",
                         {{"RecRB", "true"}, {"RecRBTime", "20"}, {"FilePath", replays.string()}});
  write_text(profile, text);

  // Second run: the server listens with the password we wrote.
  start_obs();
  ASSERT_TRUE(wait_until(60s, [&] { return !obs_->running() || port_listens(enabled.port); }) &&
              obs_->running())
      << "OBS's websocket server did not start";
  EXPECT_TRUE(obs_running());

  OBSClient wrong("127.0.0.1", enabled.port, "not-the-password");
  EXPECT_THROW(wrong.connect(), AuthError);

  OBSClient obs("127.0.0.1", enabled.port, enabled.password);
  obs.connect();
  Json version = obs.call("GetVersion");
  EXPECT_EQ(version.value("obsWebSocketVersion", "").substr(0, 2), "5.");

  // The replay buffer encodes nothing without a video source.
  std::string scene = obs.call("GetCurrentProgramScene")["currentProgramSceneName"];
  obs.call("CreateInput", Json{{"sceneName", scene},
                               {"inputName", "Colour"},
                               {"inputKind", "color_source_v3"},
                               {"inputSettings", {{"width", 640}, {"height", 360}}}});

  obs.call("StartReplayBuffer");
  ASSERT_TRUE(wait_until(30s, [&] {
    return obs.call("GetReplayBufferStatus").value("outputActive", false);
  })) << "the replay buffer did not start";
  try {
    obs.call("StartReplayBuffer");
    ADD_FAILURE() << "starting a running replay buffer succeeded";
  } catch (const OBSError& e) {
    EXPECT_EQ(e.code(), 500) << e.what();
  }

  std::this_thread::sleep_for(2s);  // a little video in the buffer
  obs.call("SaveReplayBuffer");
  fs::path saved;
  std::uintmax_t last_size = 0;
  bool settled = wait_until(60s, [&] {
    std::string path;
    try {
      path = obs.call("GetLastReplayBufferReplay").value("savedReplayPath", "");
    } catch (const OBSError&) {
      return false;  // nothing saved yet
    }
    std::error_code ec;
    auto size = path.empty() ? 0 : fs::file_size(path, ec);
    if (ec || size == 0) return false;
    bool same = path == saved && size == last_size;
    saved = path;
    last_size = size;
    return same;
  });
  ASSERT_TRUE(settled) << "no saved replay reported; last path: " << saved;
  EXPECT_EQ(saved.parent_path(), replays);
  EXPECT_EQ(saved.extension(), ".mkv");
  EXPECT_EQ(saved.filename().string().rfind("Replay ", 0), 0u) << saved;
  EXPECT_EQ(read_text(saved).substr(0, 4), "\x1A\x45\xDF\xA3") << "not a Matroska file";

  obs.close();
  ASSERT_TRUE(quit_obs()) << "OBS did not quit cleanly";
  EXPECT_FALSE(obs_running());

  // OBS saved what it had read: the server stays on with our password.
  state = read_state(obs_dir_);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->enabled);
  EXPECT_EQ(state->password, enabled.password);
}

// The real local clip service, as a child of this test (so in its network
// namespace), with a device linked to it.
class LocalClipService {
 public:
  explicit LocalClipService(const fs::path& data) : data_(data) {
    service_ = std::make_unique<testing::MonitoredProcess>(
        std::vector<std::string>{program(), "--port", "0", "--data", data.string(),
                                 "--ffmpeg-threads", "2"});
    auto first = service_->next_line(std::chrono::seconds(30));
    if (!first || first->rfind("listening on ", 0) != 0)
      throw std::runtime_error("the clip service did not start: " + first.value_or(""));
    api_ = first->substr(std::string("listening on ").size());
  }
  static std::string program() {
    return (testing::binary_dir() / "service" / "vextrel-service").string();
  }
  const std::string& api() const { return api_; }

  // Links `cn` the way a user does: a code, approved on the service's side.
  void link(Vextrel& cn) {
    Json start = cn.link_start("OBS test");
    ProcessOptions o;
    o.timeout = 30;
    auto approved = run_process(
        {program(), "approve", start["user_code"].get<std::string>(), "--data", data_.string()}, o);
    if (approved.exit_code != 0) throw std::runtime_error("approve failed: " + approved.err);
    cn.link_wait(start, 60);
  }

 private:
  fs::path data_;
  std::unique_ptr<testing::MonitoredProcess> service_;
  std::string api_;
};

// Width and height of the first video stream of a file.
std::pair<int, int> video_size(const std::string& path) {
  ProcessOptions o;
  o.timeout = 30;
  auto r = run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                        "stream=width,height", "-of", "csv=p=0:s=x", path},
                       o);
  int w = 0, h = 0;
  if (std::sscanf(r.out.c_str(), "%dx%d", &w, &h) != 2) return {0, 0};
  return {w, h};
}

// From OBS's first run to a vertical clip, through the capture engine alone:
// it switches the websocket server and the replay buffer on in OBS's files,
// connects once OBS is started again, and "Clip that" ends with a Short from the
// local clip service. Then OBS's own dialog changes the password and port (in
// global.ini, the file OBS 29.0 reads), and a profile whose replay buffer is
// off meets the engine while OBS runs.
TEST_F(RealObs, EngineFromAFreshConfigurationToAVerticalClip) {
  write_text(obs_dir_ / "global.ini", FIRST_RUN_GLOBAL_INI);
  start_obs();
  ASSERT_TRUE(wait_for_main_window()) << "OBS did not open its window";
  ASSERT_TRUE(quit_obs()) << "OBS did not quit cleanly";
  ASSERT_TRUE(fs::is_directory(obs_dir_ / "plugin_config")) << "OBS made no plugin_config";

  // The test's own choices, while OBS is closed: a small canvas and a folder of
  // ours for the replays. The replay buffer itself is left to the engine.
  const fs::path replays = tmp_.path() / "replays";
  fs::create_directories(replays);
  const fs::path profile = obs_dir_ / "basic" / "profiles" / "Untitled" / "basic.ini";
  ASSERT_TRUE(fs::exists(profile));
  std::string text = _read_bytes(profile).text;
  EXPECT_FALSE(profile_replay_buffer_on(profile, REPLAY_SECONDS));
  text = ini_set_section(
      text, "Video",
      {{"BaseCX", "640"}, {"BaseCY", "360"}, {"OutputCX", "640"}, {"OutputCY", "360"}});
  text = ini_set_section(text, "Output", {{"Mode", "Simple"}});
  text = ini_set_section(text, "SimpleOutput", {{"FilePath", replays.string()}});
  write_text(profile, text);

  LocalClipService service(tmp_.path() / "service");
  std::mutex mutex;
  std::vector<std::string> notes, logs;
  Vextrel::Options co;
  co.api = service.api();
  co.store = std::make_shared<TokenStore>((tmp_.path() / "device.json").string());
  co.root = (tmp_.path() / "library").string();
  co.source = "desktop";
  co.log = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    logs.push_back(line);
  };
  auto cn = std::make_shared<Vextrel>(co);
  service.link(*cn);
  ASSERT_TRUE(cn->linked());

  Settings settings(tmp_.path() / "desktop.json");
  settings.set("seconds", 30);
  auto make_engine = [&] {
    EngineOptions o;
    o.client = cn;
    o.notify = [&](const std::string& m) {
      std::lock_guard lock(mutex);
      notes.push_back(m);
    };
    o.obs_dir = obs_dir_;
    o.ffmpeg = which("ffmpeg");
    return std::make_unique<Engine>(settings, o);
  };
  auto engine = make_engine();
  EXPECT_EQ(engine->ensure_websocket_config(), "restart_obs");
  EXPECT_TRUE(engine->restart_needed());
  EXPECT_TRUE(profile_replay_buffer_on(profile, REPLAY_SECONDS));
  const int port = settings["obs_port"];
  const std::string password = settings["obs_password"];
  EXPECT_EQ(port, DEFAULT_PORT);
  EXPECT_FALSE(password.empty());  // OBS made one on its first run
  EXPECT_EQ(engine->detect(), std::nullopt);

  start_obs();
  ASSERT_TRUE(wait_until(60s, [&] { return !obs_->running() || port_open(port); }) &&
              obs_->running())
      << "OBS's websocket server did not start";
  {
    // The user's scene gets a video source (the replay buffer records nothing
    // without one); the test does it through a connection of its own.
    OBSClient own("127.0.0.1", port, password);
    own.connect();
    std::string scene = own.call("GetCurrentProgramScene")["currentProgramSceneName"];
    own.call("CreateInput", Json{{"sceneName", scene},
                                 {"inputName", "Colour"},
                                 {"inputKind", "color_source_v3"},
                                 {"inputSettings", {{"width", 640}, {"height", 360}}}});
  }
  EXPECT_EQ(engine->ensure_websocket_config(), "ok");
  EXPECT_EQ(engine->detect(), "obs");
  std::shared_ptr<OBSClient> obs = engine->connect_obs();
  ASSERT_NE(obs, nullptr);
  EXPECT_FALSE(engine->restart_needed());
  ASSERT_TRUE(wait_until(30s, [&] {
    return obs->call("GetReplayBufferStatus").value("outputActive", false);
  })) << "the replay buffer did not start";

  std::this_thread::sleep_for(3s);  // a little video in the buffer
  const auto pressed = std::chrono::steady_clock::now();

  Json outcome = engine->clip_that();
  std::cout << "[ timing ] clip_that to its outcome: "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count()
            << " s\n";
  ASSERT_EQ(outcome["status"], "done") << outcome << "\n" << ::testing::PrintToString(logs);
  ASSERT_FALSE(outcome["formatted"].empty()) << outcome;
  const std::string short_path = outcome["formatted"][0];
  auto [w, h] = video_size(short_path);
  EXPECT_GT(h, w) << short_path << " is " << w << "x" << h;
  EXPECT_EQ(fs::path(short_path).parent_path(), tmp_.path() / "library" / "Vextrel" / "formatted");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(notes, (std::vector<std::string>{"Clip saved (30s). Making your Short…",
                                               "Your Short is ready: " + short_path}));
    notes.clear();
  }
  engine->drop_obs();
  obs.reset();
  ASSERT_TRUE(quit_obs()) << "OBS did not quit cleanly";

  // The user changes password and port in OBS's dialog, which OBS 29.0 saves to
  // global.ini alone (config.json, which it never reads, keeps the old ones), and
  // switches the replay buffer off in its output settings.
  TextFile global = _read_bytes(obs_dir_ / "global.ini");
  write_text(obs_dir_ / "global.ini",
             ini_set_section(global.text, "OBSWebSocket",
                             {{"ServerPort", "4466"}, {"ServerPassword", "ChangedInOBS"}}));
  write_text(profile,
             ini_set_section(_read_bytes(profile).text, "SimpleOutput", {{"RecRB", "false"}}));
  ASSERT_EQ(read_state(obs_dir_)->password, "ChangedInOBS");

  start_obs();
  ASSERT_TRUE(wait_until(60s, [&] { return !obs_->running() || port_open(4466); }) &&
              obs_->running())
      << "OBS's websocket server did not start on the new port";
  engine = make_engine();  // the next run of the application
  EXPECT_EQ(engine->ensure_websocket_config(), "ok");
  EXPECT_EQ(settings["obs_port"], 4466);
  EXPECT_EQ(settings["obs_password"], "ChangedInOBS");
  EXPECT_FALSE(profile_replay_buffer_on(profile, REPLAY_SECONDS));  // OBS runs: left alone
  EXPECT_EQ(engine->detect(), "obs");
  // OBS answers 604 for the switched-off buffer, also after the engine set the
  // profile parameters: the plain message, and one notification.
  try {
    engine->connect_obs();
    ADD_FAILURE() << "the replay buffer started";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), REPLAY_BUFFER_UNAVAILABLE);
  }
  ASSERT_NE(engine->obs(), nullptr) << "connected with the password from OBS's dialog";
  EXPECT_NO_THROW(engine->obs()->call("GetVersion"));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(notes, std::vector<std::string>{REPLAY_BUFFER_UNAVAILABLE});
  }
  engine->drop_obs();
  ASSERT_TRUE(quit_obs()) << "OBS did not quit cleanly";
  // OBS kept what the engine set; at its next start the buffer comes on.
  EXPECT_TRUE(profile_replay_buffer_on(profile, REPLAY_SECONDS));
  start_obs();
  ASSERT_TRUE(wait_until(60s, [&] { return !obs_->running() || port_open(4466); }) &&
              obs_->running());
  EXPECT_EQ(engine->ensure_websocket_config(), "ok");
  std::shared_ptr<OBSClient> again = engine->connect_obs();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(wait_until(30s, [&] {
    return again->call("GetReplayBufferStatus").value("outputActive", false);
  })) << "the replay buffer did not start after the restart";
  again.reset();
  engine->drop_obs();
  ASSERT_TRUE(quit_obs()) << "OBS did not quit cleanly";
}

}  // namespace
}  // namespace vextrel::desktop
