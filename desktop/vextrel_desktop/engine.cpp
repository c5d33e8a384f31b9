#include "vextrel_desktop/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>

#include "vextrel_desktop/facecam_scene.h"
#include "vextrel_desktop/ffmpeg_locator.h"
#include "vextrel_desktop/obs_profile.h"
#include "vextrel_meld/pickup.h"
#include "vextrel_meld/watch.h"
#include "vextrel_platform/net.h"
#include "vextrel_platform/path_text.h"

namespace vextrel::desktop {

namespace fs = std::filesystem;

namespace {

// Nobody joins the thread, so the work must own everything it uses and must catch its own
// exceptions; one that escaped would end the process.
void detached_thread(std::function<void()> work) {
  std::thread(std::move(work)).detach();
}

// A missing or non-boolean field counts as not active.
bool output_active(const Json& status) {
  auto it = status.find("outputActive");
  return it != status.end() && it->is_boolean() && it->get<bool>();
}

bool is_directory(const std::string& folder) {
  std::error_code ec;
  return !folder.empty() && fs::is_directory(utf8_path(folder), ec);
}

}  // namespace

void console(const std::string& line) {
  // The one lock of every console line of the desktop application. Never destroyed:
  // detached threads may still print while the process ends.
  static std::mutex* const mutex = new std::mutex;
  std::lock_guard lock(*mutex);
  std::cout << line << '\n' << std::flush;
}

const char* const REPLAY_WAS_OFF =
    "Replay Buffer was off; it's on now, press the hotkey again in a few seconds";
const char* const NO_SAVED_REPLAY = "OBS didn't report a saved replay";
const char* const REPLAY_BUFFER_UNAVAILABLE =
    "OBS's Replay Buffer isn't available yet: restart OBS once so the setting Vextrel made takes "
    "effect, or turn on Replay Buffer in OBS (Settings → Output)";
const char* const NO_MELD_FOLDER = "Set Meld's clip folder in Vextrel Settings first";
const char* const SIGN_IN_FIRST = "Sign in to Vextrel first (tray menu → Sign in)";

std::string obs_gone_message(int port) {
  return "OBS isn't answering on port " + std::to_string(port) + " any more";
}

bool port_open(int port, const std::string& host, double timeout) {
  // Seconds become whole milliseconds, so 0.25 gives 250, and a negative timeout is treated as
  // zero.
  const auto wait = std::chrono::milliseconds(static_cast<long long>(std::max(0.0, timeout) * 1000));
  return tcp_port_open(host, port, wait);
}

// Everything that outlives a call: the connection fields, the locks, the Meld
// pickup, and what background jobs need after the engine itself is gone.
struct Engine::State {
  mutable std::mutex mutex;  // the fields below up to the Meld pickup
  std::shared_ptr<OBSClient> obs;
  std::shared_ptr<meld::MeldChannel> meld;
  std::optional<std::string> mode;
  bool restart_needed = false;
  bool told_replay_unavailable = false;
  std::optional<fs::path> obs_dir;  // the OBS folder last found

  // The clips of Meld's folder: those taken, and the new ones waiting to settle. A file's
  // second look is the next pass. Locks of its own.
  meld::MeldPickup meld_pickup;

  explicit State(meld::MeldPickup::Options pickup) : meld_pickup(std::move(pickup)) {}

  std::atomic<bool> busy{false};
  std::mutex connecting;  // one connection attempt at a time; others wait for its result
  std::mutex meld_use;    // one user of the Meld channel at a time

  // Notifications from background jobs stop once the engine is destroyed.
  std::mutex notify_mutex;
  // Guarded by notify_mutex, like the callback below.
  bool closed = false;
  EngineNotifyFn notify;

  void tell(const EngineMessage& message) {
    std::lock_guard lock(notify_mutex);
    if (closed || !notify) return;
    try {
      notify(message);
    } catch (...) {
      // A notification that cannot be shown must not end the job.
    }
  }
};

namespace {

std::shared_ptr<Vextrel> default_client(const Settings& s) {
  Vextrel::Options o;
  o.root = setting_text(s, "save_dir");
  o.source = "desktop";
  o.log = [](const std::string& line) { console(line); };
  return std::make_shared<Vextrel>(std::move(o));
}

// A fixed folder wins over a supplied finder, and that over the built-in search. The fixed one
// carries an empty reason, which keeps locate_obs_dir from logging it.
ObsFolderFinder folder_finder(EngineOptions& o) {
  if (o.obs_dir) return [dir = *o.obs_dir] { return ObsFolderChoice{dir, ""}; };
  if (o.find_obs_dir) return std::move(o.find_obs_dir);
  return [] { return find_obs_config_dir(); };
}

meld::MeldPickup::Options meld_pickup_options(EngineOptions& o) {
  meld::MeldPickup::Options p;
  p.make_watch = std::move(o.meld_watch);
  return p;
}

}  // namespace

Engine::Engine(Settings& settings, EngineOptions o)
    : s(settings),
      cn(o.client ? std::move(o.client) : default_client(settings)),
      notify(o.notify ? std::move(o.notify)
                      : EngineNotifyFn([](const std::string& m) { console(m); })),
      obs_factory(o.obs_factory ? std::move(o.obs_factory)
                                : ObsFactory([](int port, const std::string& password) {
                                    auto c =
                                        std::make_shared<OBSClient>("127.0.0.1", port, password);
                                    c->connect();
                                    return c;
                                  })),
      meld_factory(o.meld_factory ? std::move(o.meld_factory) : MeldFactory([](int port) {
        auto c = std::make_shared<meld::MeldChannel>("ws://127.0.0.1:" + std::to_string(port));
        c->connect();
        return c;
      })),
      ffmpeg(o.ffmpeg ? *o.ffmpeg : bundled_ffmpeg()),
      find_obs_dir(folder_finder(o)),
      obs_running(o.obs_running ? std::move(o.obs_running)
                                : RunningProbe([] { return desktop::obs_running(); })),
      sleep(o.sleep ? std::move(o.sleep) : SleepFn(real_sleep)),
      port_check(o.port_check ? std::move(o.port_check)
                              : PortCheck([](int port) { return port_open(port); })),
      clock(o.clock ? std::move(o.clock) : ClockFn(wall_clock)),
      start_thread(o.start_thread ? std::move(o.start_thread) : StartThreadFn(detached_thread)),
      state_(std::make_shared<State>(meld_pickup_options(o))) {
  state_->notify = notify;
}

Engine::~Engine() {
  std::lock_guard lock(state_->notify_mutex);
  state_->closed = true;
}

// --- shared state ---

std::shared_ptr<OBSClient> Engine::obs() const {
  std::lock_guard lock(state_->mutex);
  return state_->obs;
}

void Engine::set_obs(std::shared_ptr<OBSClient> client) {
  std::lock_guard lock(state_->mutex);
  state_->obs = std::move(client);
}

void Engine::drop_obs() {
  std::shared_ptr<OBSClient> old;
  {
    // The pointer is moved out under the lock and closed after it, so other threads reading the
    // state do not wait for the close.
    std::lock_guard lock(state_->mutex);
    old = std::move(state_->obs);
    state_->obs.reset();
  }
  if (old) old->close();
}

void Engine::drop_obs(const std::shared_ptr<OBSClient>& failed) {
  if (!failed) return;
  {
    std::lock_guard lock(state_->mutex);
    // Another thread may have stored a newer connection since this one failed. That one stays; the
    // failed one is closed in either case.
    if (state_->obs == failed) state_->obs.reset();
  }
  failed->close();
}

std::shared_ptr<meld::MeldChannel> Engine::meld() const {
  std::lock_guard lock(state_->mutex);
  return state_->meld;
}

void Engine::set_meld(std::shared_ptr<meld::MeldChannel> channel) {
  std::lock_guard lock(state_->mutex);
  state_->meld = std::move(channel);
}

std::optional<std::string> Engine::mode() const {
  std::lock_guard lock(state_->mutex);
  return state_->mode;
}

bool Engine::restart_needed() const {
  std::lock_guard lock(state_->mutex);
  return state_->restart_needed;
}

bool Engine::busy() const {
  return state_->busy.load();
}

bool Engine::meld_known(const std::string& path) const {
  return state_->meld_pickup.known(path);
}

// --- OBS ---

fs::path Engine::locate_obs_dir() {
  // The search runs without the lock. The result is compared with the folder last found, so
  // repeated calls log a line only when the choice changes.
  ObsFolderChoice found = find_obs_dir();
  bool changed = false;
  {
    std::lock_guard lock(state_->mutex);
    changed = state_->obs_dir != found.dir;
    state_->obs_dir = found.dir;
  }
  // A fixed folder comes without a reason and is not worth a line.
  if (changed && !found.reason.empty())
    cn->log("Vextrel: OBS's settings folder: " + found.dir.string() + " (" + found.reason + ")");
  return found.dir;
}

fs::path Engine::obs_dir() {
  {
    std::lock_guard lock(state_->mutex);
    // The remembered folder is enough here; ensure_websocket_config searches anew instead. The
    // lock is released before locate_obs_dir, which takes it itself.
    if (state_->obs_dir) return *state_->obs_dir;
  }
  return locate_obs_dir();
}

// Brings OBS's websocket files and the settings into agreement. The result is "ok", "no_obs" when
// OBS is not installed, "close_obs" when the files need a change but OBS is running, or
// "restart_obs" when the files were changed.
std::string Engine::ensure_websocket_config() {
  const fs::path dir = locate_obs_dir();
  const std::optional<WebSocketState> state = read_state(dir);
  const int port = setting_int(s, "obs_port", DEFAULT_PORT);
  const std::string password = setting_text(s, "obs_password");

  // Takes over the port and password that OBS uses, so that the next connection attempt matches
  // the server. Without authentication the stored password becomes empty.
  auto follow = [&](const WebSocketState& st) {
    if (st.password != password || st.port != port)
      s.set(Json{{"obs_password", st.auth ? st.password : ""}, {"obs_port", st.port}});
  };

  if (state && state->enabled && !state->repair) {
    follow(*state);
    keep_profile_replay_buffer(false);
    return "ok";
  }
  if (!obs_installed(dir)) return "no_obs";
  if (obs_running()) {
    // A server that is on but whose files need mending is used as it is.
    if (state && state->enabled) {
      follow(*state);
      return "ok";
    }
    return "close_obs";
  }
  // The files are about to be mended, and what OBS already has is adopted first. That is why the
  // password and port are read from the settings again below and not taken from the values at the
  // top.
  if (state && state->enabled) follow(*state);
  const std::string wanted = setting_text(s, "obs_password");
  EnableResult r =
      enable_websocket(dir, wanted.empty() ? std::nullopt : std::optional<std::string>(wanted),
                       setting_int(s, "obs_port", DEFAULT_PORT));
  s.set(Json{{"obs_password", r.password}, {"obs_port", r.port}});
  {
    std::lock_guard lock(state_->mutex);
    // While set, clip_that adds a hint to restart OBS when it finds no application. connect_obs
    // clears it once a client has been made.
    state_->restart_needed = r.changed;
  }
  // True because obs_running() was false above, which spares a second probe.
  keep_profile_replay_buffer(true);
  return r.changed ? "restart_obs" : "ok";
}

void Engine::keep_profile_replay_buffer(bool known_closed) {
  try {
    std::optional<fs::path> ini = current_profile_ini(obs_dir());
    if (!ini || profile_replay_buffer_on(*ini, REPLAY_SECONDS)) return;
    if (!known_closed && obs_running()) return;  // OBS would write over it when it quits
    if (enable_profile_replay_buffer(*ini, REPLAY_SECONDS))
      cn->log("Vextrel: switched on the Replay Buffer in " + ini->string());
  } catch (const std::exception& e) {
    // Not fatal: the websocket requests switch it on as well, at the next start of OBS.
    cn->log(std::string("Vextrel: can't switch on the Replay Buffer in OBS's profile: ") +
            e.what());
  }
}

// Gives the shared connection or makes one. Null means that nothing listens on the port; other
// failures are thrown. The client is also stored in *made, before its preparation, so that a
// caller can tell which connection a failure belongs to.
std::shared_ptr<OBSClient> Engine::connect_obs(std::shared_ptr<OBSClient>* made) {
  auto existing = [&]() -> std::shared_ptr<OBSClient> {
    auto o = obs();
    if (o && made) *made = o;
    return o;
  };
  if (auto o = existing()) return o;
  // Simultaneous attempts are merged: a caller that waited here takes the
  // connection the first one made.
  std::lock_guard attempt(state_->connecting);
  if (auto o = existing()) return o;

  const int port = setting_int(s, "obs_port", DEFAULT_PORT);
  if (!port_check(port)) return nullptr;
  const std::string password = setting_text(s, "obs_password");

  std::shared_ptr<OBSClient> client;
  try {
    client = obs_factory(port, password);
  } catch (const AuthError&) {
    std::optional<WebSocketState> st;
    try {
      // The password may have been changed in OBS since it was stored. OBS's own file is
      // consulted, and one more attempt is made only if it holds a different, non-empty password;
      // otherwise the bare throw passes on the original AuthError.
      st = read_state(obs_dir());
    } catch (const std::exception&) {
      st.reset();  // files that cannot be read: the password error is the one to show
    }
    if (!st || st->password.empty() || st->password == password) throw;
    s.set("obs_password", st->password);
    client = obs_factory(port, st->password);
  }
  if (!client) throw std::runtime_error("no OBS connection was made");
  {
    std::lock_guard lock(state_->mutex);
    state_->restart_needed = false;
  }
  if (made) *made = client;
  // Other threads see the client only once its replay buffer is ready: a client whose
  // preparation failed is closed here and never looks connected to anyone.
  try {
    prepare_replay_buffer(client);
  } catch (...) {
    client->close();
    throw;
  }
  set_obs(client);
  return client;
}

void Engine::prepare_replay_buffer() {
  auto o = obs();
  if (!o) throw std::runtime_error("not connected to OBS");
  prepare_replay_buffer(o);
}

// Makes sure the replay buffer runs. If it does not, the setting and its length are written to the
// profile before the start is requested, since a buffer that is off in the profile cannot start.
void Engine::prepare_replay_buffer(const std::shared_ptr<OBSClient>& o) {
  bool active = false;
  try {
    active = output_active(o->call("GetReplayBufferStatus"));
  } catch (const OBSError& e) {
    // 604: the profile's replay buffer is off; it counts as a buffer that does not run.
    if (e.code() != 604) throw;
  }
  if (active) return;
  // Simple and advanced output mode keep separate settings. Both are written, so the mode in use
  // need not be asked for.
  for (const char* category : {"SimpleOutput", "AdvOut"}) {
    o->call("SetProfileParameter", Json{{"parameterCategory", category},
                                        {"parameterName", "RecRB"},
                                        {"parameterValue", "true"}});
    o->call("SetProfileParameter", Json{{"parameterCategory", category},
                                        {"parameterName", "RecRBTime"},
                                        {"parameterValue", std::to_string(REPLAY_SECONDS)}});
  }
  try {
    o->call("StartReplayBuffer");
  } catch (const OBSError& e) {
    if (e.code() == 500) return;  // it runs already
    if (e.code() != 604) throw;
    // OBS saved the profile setting but takes it over only when it loads the
    // profile again: say what to do, once per run as a notification.
    bool tell = false;
    {
      // The flag is tested and set in one locked step, so two threads cannot both notify. The
      // exception follows every time, even when the notification was already given.
      std::lock_guard lock(state_->mutex);
      tell = !state_->told_replay_unavailable;
      state_->told_replay_unavailable = true;
    }
    if (tell) state_->tell(REPLAY_BUFFER_UNAVAILABLE);
    throw std::runtime_error(REPLAY_BUFFER_UNAVAILABLE);
  }
}

std::optional<std::string> Engine::obs_last_path() {
  auto o = obs();
  if (!o) return std::nullopt;
  return obs_last_path(o);
}

// An error answer from OBS and a missing, non-string or empty path all count as no replay yet.
// Other failures, such as a lost connection that is not an OBSError, reach the caller.
std::optional<std::string> Engine::obs_last_path(const std::shared_ptr<OBSClient>& o) {
  Json r;
  try {
    r = o->call("GetLastReplayBufferReplay");
  } catch (const OBSError&) {
    return std::nullopt;
  }
  auto it = r.find("savedReplayPath");
  if (it == r.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

// Asks OBS to save the replay and waits for the finished file. A path counts once it differs from
// the earlier one and two polls in a row see the same non-zero size. With a.mkv before, polls
// giving a.mkv, b.mkv at 4 MB, b.mkv at 6 MB and b.mkv at 6 MB return b.mkv on the fourth.
std::string Engine::obs_clip(double timeout, std::shared_ptr<OBSClient>* used) {
  std::shared_ptr<OBSClient> o = connect_obs(used);
  if (!o) throw std::runtime_error(obs_gone_message(setting_int(s, "obs_port", DEFAULT_PORT)));
  bool active = false;
  try {
    active = output_active(o->call("GetReplayBufferStatus"));
  } catch (const OBSError& e) {
    if (e.code() != 604) throw;
  }
  if (!active) {
    // The buffer is started for the next press, but this one still fails, because nothing has been
    // recorded that could be saved.
    prepare_replay_buffer(o);
    throw std::runtime_error(REPLAY_WAS_OFF);
  }
  // Must be read before the save request; afterwards the new replay could be mistaken for the old
  // one and be skipped until the timeout.
  const std::optional<std::string> before = obs_last_path(o);
  o->call("SaveReplayBuffer");
  const double start = clock();
  std::optional<std::string> last_path;
  std::int64_t last_size = -1;
  while (clock() - start < timeout) {
    sleep(0.5);
    std::optional<std::string> p = obs_last_path(o);
    if (!p || p == before) continue;
    std::error_code ec;
    if (!fs::is_regular_file(*p, ec)) continue;
    auto size = static_cast<std::int64_t>(fs::file_size(*p, ec));
    if (ec) continue;
    if (size > 0 && p == last_path && size == last_size) return *p;
    last_path = p;
    last_size = size;
  }
  throw TimeoutError(NO_SAVED_REPLAY);
}

std::optional<FacecamRect> Engine::obs_facecam(OBSClient& client) {
  try {
    const std::optional<Facecam> found = find_facecam(client, setting_text(s, FACECAM_SOURCE));
    if (!found || !found->area) return std::nullopt;
    const Rect& r = found->area->normalised;
    const FacecamRect rect{r.x, r.y, r.width, r.height};
    if (!valid_facecam(rect)) return std::nullopt;
    return rect;
  } catch (const std::exception&) {
    // An OBS without scenes to ask, or a connection that failed: the clip goes without one.
    return std::nullopt;
  }
}

std::optional<std::string> Engine::detect() {
  std::optional<std::string> found;
  // OBS is preferred when both are there. An open connection counts without a port check, and the
  // checks run before the lock is taken.
  if (obs() || port_check(setting_int(s, "obs_port", DEFAULT_PORT)))
    found = "obs";
  else if (meld() || port_check(setting_int(s, "meld_port", meld::MELD_DEFAULT_PORT)))
    found = "meld";
  std::lock_guard lock(state_->mutex);
  state_->mode = found;
  return found;
}

// --- clip that ---

Json Engine::prefs() const {
  Json p = Json::object();
  for (const char* key : {"layout", "style", "font"}) {
    std::string v = setting_text(s, key);
    // Empty settings are left out, not sent as empty strings.
    if (!v.empty()) p[key] = v;
  }
  return p;
}

namespace {

// The clip job of one capture and the notification of its outcome.
Json run_clip_job(const std::shared_ptr<Vextrel>& cn, const std::string& src, int seconds,
                  const std::string& scene, const Json& prefs,
                  const std::optional<FacecamRect>& facecam,
                  const std::optional<std::string>& ffmpeg, const SleepFn& sleep,
                  const std::function<void(const EngineMessage&)>& tell) {
  JobOutcome outcome;
  try {
    outcome = cn->process(src, seconds, scene, prefs, ffmpeg, sleep, false, facecam);
  } catch (const std::exception& e) {
    // The job could not run to an outcome (the raw copy could not be written, or
    // the pending record could not be saved).
    tell(ClipNotice{ClipNoticeKind::not_made, "", e.what()});
    return Json{{"status", "error"}, {"error", e.what()}};
  }
  tell(clip_notice(job_status_name(outcome.status), outcome.raw, outcome.formatted,
                   outcome.error.is_string() ? outcome.error.get<std::string>() : ""));
  return to_json(outcome);
}

// Releases the busy flag on every way out unless the job took it over.
class BusyHold {
 public:
  explicit BusyHold(std::atomic<bool>& flag) : flag_(flag) {}
  // Clears the flag unconditionally when clip_that returns. With wait set, that covers the whole
  // job; without it, only the capture, so a new clip can be saved while an earlier Short is still
  // being made.
  ~BusyHold() { flag_.store(false); }
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

Json Engine::clip_that(bool wait, std::optional<int> length) {
  bool expected = false;
  if (!state_->busy.compare_exchange_strong(expected, true)) {
    state_->tell("Still saving the previous clip");
    return Json{{"status", "busy"}};
  }
  BusyHold hold(state_->busy);
  auto tell = [state = state_](const EngineMessage& m) { state->tell(m); };
  try {
    const std::optional<std::string> mode = detect();
    if (!mode) {
      std::string m = "Start OBS or Meld Studio first";
      if (restart_needed()) m += " (restart OBS once so Vextrel can connect)";
      tell(m);
      return Json{{"status", "no_app"}};
    }
    if (!cn->linked()) {
      tell(SIGN_IN_FIRST);
      return Json{{"status", "not_linked"}};
    }
    const int seconds = length.value_or(setting_int(s, "seconds", 60));
    std::string src;
    std::shared_ptr<OBSClient> used;
    try {
      src = *mode == "obs" ? obs_clip(30, &used) : meld_clip(seconds);
    } catch (const std::exception& e) {
      if (*mode == "obs") drop_obs(used);
      tell(std::string("Couldn't save the clip: ") + e.what());
      return Json{{"status", "error"}, {"error", e.what()}};
    }
    // Asked right after the save, while the program scene is the one the replay ends on.
    std::optional<FacecamRect> facecam;
    if (*mode == "obs" && used) facecam = obs_facecam(*used);
    tell("Clip saved (" + std::to_string(seconds) + "s). Making your Short…");
    Json p = prefs();
    if (wait) return run_clip_job(cn, src, seconds, *mode, p, facecam, ffmpeg, sleep, tell);
    start_thread([cn = cn, src, seconds, scene = *mode, p, facecam, ff = ffmpeg, sl = sleep, tell] {
      try {
        run_clip_job(cn, src, seconds, scene, p, facecam, ff, sl, tell);
      } catch (...) {
        // A background job ends quietly whatever happens.
      }
    });
    return Json{{"status", "started"}, {"src", src}};
  } catch (const std::exception& e) {
    tell(std::string("Couldn't save the clip: ") + e.what());
    return Json{{"status", "error"}, {"error", e.what()}};
  } catch (...) {
    tell("Couldn't save the clip: unknown error");
    return Json{{"status", "error"}, {"error", "unknown error"}};
  }
}

// --- Meld ---

std::string Engine::meld_clip(std::optional<int> seconds) {
  std::lock_guard use(state_->meld_use);
  std::shared_ptr<meld::MeldChannel> ch = meld();
  if (!ch) {
    ch = meld_factory(setting_int(s, "meld_port", meld::MELD_DEFAULT_PORT));
    if (!ch) throw std::runtime_error("no Meld connection was made");
    set_meld(ch);
  }
  const std::string folder = setting_text(s, "meld_clips_dir");
  if (!is_directory(folder)) throw std::runtime_error(NO_MELD_FOLDER);
  const meld::Snapshot before = meld::snapshot(folder);
  try {
    ch->record_clip(seconds.value_or(setting_int(s, "seconds", 60)));
  } catch (...) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->meld == ch) state_->meld.reset();
    }
    ch->close();
    throw;
  }
  std::optional<std::string> p = meld::wait_new_clip(folder, before, 60, 2.0, sleep, clock);
  if (!p) throw TimeoutError("no new clip appeared in " + folder);
  std::error_code ec;
  auto size = fs::file_size(*p, ec);
  state_->meld_pickup.claim(*p, ec ? 0 : size);
  return *p;
}

std::vector<std::string> Engine::meld_watch_once() {
  const std::string folder = setting_text(s, "meld_clips_dir");
  if (!is_directory(folder) || busy() || !cn->linked()) return {};
  // The first pass takes everything there as known; listing a large folder costs, so it is
  // skipped while nothing there changed.
  const std::vector<std::string> started = state_->meld_pickup.pass(folder, clock());
  const int seconds = std::min(setting_int(s, "seconds", 60), meld::MELD_MAX_CLIP);
  const Json p = prefs();
  for (const auto& path : started) {
    start_thread([cn = cn, path, seconds, p, ff = ffmpeg, sl = sleep] {
      try {
        cn->process(path, seconds, "meld", p, ff, sl);
      } catch (...) {
        // Pickups are not reported; the raw copy, if made, stays in the library.
      }
    });
  }
  return started;
}

std::vector<Json> Engine::retry_pending() {
  try {
    if (!cn->linked()) return {};
    std::vector<Json> outcomes;
    for (const JobOutcome& outcome : cn->retry_pending(ffmpeg, sleep))
      outcomes.push_back(to_json(outcome));
    return outcomes;
  } catch (const std::exception& e) {
    console(std::string("retry_pending: ") + e.what());
  } catch (...) {
    console("retry_pending: unknown error");
  }
  return {};
}

}  // namespace vextrel::desktop
