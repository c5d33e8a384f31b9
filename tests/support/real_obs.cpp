#include "support/real_obs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "support/temp_dir.h"
#include "support/wait.h"
#include "vextrel_platform/process.h"
#include "vextrel_desktop/ini_file.h"
#include "vextrel_desktop/obsws.h"

// Last: Xlib defines macros such as None and Status.
#include <X11/Xlib.h>

namespace vextrel::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const FIRST_RUN_GLOBAL_INI =
    "[General]\nFirstRun=true\nLastVersion=486539266\nConfirmOnExit=false\n";

namespace {

// Calls `act` for every mapped top-level window whose title begins with "OBS " (OBS's main
// window); gives how many there were.
int on_main_windows(const std::string& display_name,
                    const std::function<void(Display*, Window)>& act) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return 0;
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  int found = 0;
  // Lists only the direct children of the root window, so a window that a window manager has
  // placed inside a frame of its own is not seen.
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attrs;
      char* title = nullptr;
      // The tests run in this order so that a title is fetched only for a visible window; one
      // without a title is passed over.
      if (!XGetWindowAttributes(display, children[i], &attrs) || attrs.map_state != IsViewable ||
          !XFetchName(display, children[i], &title) || !title)
        continue;
      const bool main = std::string(title).rfind("OBS ", 0) == 0;
      XFree(title);
      if (!main) continue;
      ++found;
      act(display, children[i]);
    }
    if (children) XFree(children);
  }
  XFlush(display);
  XCloseDisplay(display);
  return found;
}

bool main_window_shown(const std::string& display_name) {
  return on_main_windows(display_name, [](Display*, Window) {}) > 0;
}

// What a window manager sends when the user clicks the window's close button.
void request_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  // Format 32 makes Xlib read the data as longs, which is why the atom and the time go into
  // data.l.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
}

}  // namespace

bool take_machine_wide_obs_turn(std::chrono::milliseconds limit) {
  // A flock() lock belongs to the open file, not the process: a second opening by a later
  // test of this process would wait for the first. The turn is taken once.
  static int held = -1;
  if (held >= 0) return true;
  const fs::path lock = fs::temp_directory_path() / "vextrel-real-obs-test.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (!wait_until(limit, [fd] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; })) {
    ::close(fd);
    return false;
  }
  held = fd;
  return true;
}

ObsStudio::ObsStudio(std::string display, fs::path home, fs::path logs,
                     std::vector<std::string> env)
    : display_(std::move(display)),
      home_(std::move(home)),
      logs_(std::move(logs)),
      env_(std::move(env)),
      config_home_(home_ / ".config") {
  // An XDG_CONFIG_HOME entry is moved out of env_ into config_home_, so that start() passes the
  // same folder that config_dir() uses.
  const std::string xdg = "XDG_CONFIG_HOME=";
  for (auto it = env_.begin(); it != env_.end(); ++it) {
    if (it->rfind(xdg, 0) != 0) continue;
    // Copied before the erase, which invalidates the iterator; the break then leaves the loop
    // without using it again.
    config_home_ = it->substr(xdg.size());
    env_.erase(it);
    break;
  }
  // first_run() writes global.ini here through an ofstream, which does not create missing folders.
  fs::create_directories(config_dir());
  fs::create_directories(logs_);
}

ObsStudio::~ObsStudio() = default;

fs::path ObsStudio::config_dir() const {
  return config_home_ / "obs-studio";
}

fs::path ObsStudio::profile_ini() const {
  return config_dir() / "basic" / "profiles" / "Untitled" / "basic.ini";
}

void ObsStudio::start() {
  // The session bus address names a socket that nothing here creates. The caller's entries follow
  // these defaults.
  std::vector<std::string> env = {
      "DISPLAY=" + display_, "HOME=" + home_.string(),
      "XDG_CONFIG_HOME=" + config_home_.string(),
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (logs_ / "no-bus").string(), "QT_QPA_PLATFORM=xcb"};
  env.insert(env.end(), env_.begin(), env_.end());
  // Destroys the previous Program first, which kills and reaps its group. The assignment alone
  // would start the new OBS before the old one was gone.
  program_.reset();
  // The counter rises before it is used, so the first run writes obs-1.log, matching the loop in
  // output().
  program_ = std::make_unique<Program>(
      std::vector<std::string>{"obs", "--disable-shutdown-check", "--disable-updater", "--multi"},
      env, logs_ / ("obs-" + std::to_string(++runs_) + ".log"));
}

bool ObsStudio::wait_for_main_window(std::chrono::milliseconds limit) {
  // An early exit of OBS also ends the wait, so running() is asked once more to tell a window that
  // showed from a program that ended.
  return program_ && wait_until(limit, [&] { return !running() || main_window_shown(display_); }) &&
         running();
}

bool ObsStudio::wait_for_port(int port, std::chrono::milliseconds limit) {
  return program_ && wait_until(limit, [&] { return !running() || port_listens(port); }) &&
         running();
}

bool ObsStudio::quit() {
  if (!program_) return false;
  // Each round sends the close request again and then waits up to 3 seconds, so one that came too
  // early is made up for. Any exit status other than 0, including death by a signal, gives false.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    on_main_windows(display_, request_close);
    if (auto status = program_->wait_for(3s)) return *status == 0;
  }
  return false;
}

void ObsStudio::first_run() {
  // The temporary stream closes at the end of this statement, so the file is complete before OBS
  // starts.
  std::ofstream(config_dir() / "global.ini", std::ios::binary) << FIRST_RUN_GLOBAL_INI;
  start();
  if (!wait_for_main_window()) throw std::runtime_error("OBS did not open its window");
  if (!quit()) throw std::runtime_error("OBS did not quit cleanly");
  if (!fs::exists(profile_ini())) throw std::runtime_error("OBS made no profile");
}

void ObsStudio::use_canvas(const fs::path& replays, int width, int height) {
  fs::create_directories(replays);
  // The text passes through each ini_set_section call in turn and is written back once, replacing
  // the file. OBS must be closed, or it could save its own settings over these.
  std::string text = read_file_or_empty(profile_ini());
  text = vextrel::desktop::ini_set_section(text, "Video",
                                           {{"BaseCX", std::to_string(width)},
                                            {"BaseCY", std::to_string(height)},
                                            {"OutputCX", std::to_string(width)},
                                            {"OutputCY", std::to_string(height)}});
  text = vextrel::desktop::ini_set_section(text, "Output", {{"Mode", "Simple"}});
  text = vextrel::desktop::ini_set_section(text, "SimpleOutput", {{"FilePath", replays.string()}});
  std::ofstream(profile_ini(), std::ios::binary) << text;
}

std::string ObsStudio::output_tail(std::size_t bytes) const {
  const std::string text = output();
  // With 10000 bytes of output and a limit of 8000, the text from offset 2000 on is returned.
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

std::string ObsStudio::output() const {
  std::string text;
  for (int i = 1; i <= runs_; ++i) {
    text += "---- OBS run " + std::to_string(i) + " ----\n";
    text += read_file_or_empty(logs_ / ("obs-" + std::to_string(i) + ".log"));
  }
  // With an error code, a missing logs folder just ends the loop instead of throwing, so output()
  // still works after a failed start.
  std::error_code ec;
  for (fs::directory_iterator it(config_dir() / "logs", ec), end; !ec && it != end;
       it.increment(ec))
    text += "---- " + it->path().filename().string() + " ----\n" + read_file_or_empty(it->path());
  return text;
}

void add_colour_source(vextrel::desktop::OBSClient& obs) {
  const std::string scene = obs.call("GetCurrentProgramScene")["currentProgramSceneName"];
  obs.call("CreateInput", Json{{"sceneName", scene},
                               {"inputName", "Colour"},
                               {"inputKind", "color_source_v3"},
                               {"inputSettings", {{"width", 640}, {"height", 360}}}});
}

std::pair<int, int> video_size(const fs::path& file) {
  ProcessOptions o;
  o.timeout = 30;
  ProcessResult r =
      run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                   "stream=width,height", "-of", "csv=p=0:s=x", file.string()},
                  o);
  int w = 0, h = 0;
  // ffprobe is told to print the two numbers joined by x, such as 640x360, which fills both. Empty
  // or other output fills fewer and gives {0, 0}.
  if (std::sscanf(r.out.c_str(), "%dx%d", &w, &h) != 2) return {0, 0};
  return {w, h};
}

}  // namespace vextrel::testing
