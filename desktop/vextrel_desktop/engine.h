// The capture engine: finds the recording program that listens (OBS Studio
// first, then Meld Studio), keeps OBS ready (websocket server on, connected,
// replay buffer running), carries one "Clip that" from the capture through its
// clip job, picks up the clips Meld saved by itself, and retries parked jobs.
//
// It has no user interface: it talks to the user through `notify`.
//
// Threads: the supervisor loop and any number of capture threads use one engine.
// The connection fields are read and replaced atomically through the accessors
// below; each reader gets shared ownership, so a connection that one thread
// closes and clears stays alive until another thread's use of it has ended
// (that use then fails with the transport's error). Clip jobs that do not run
// inside clip_that run on detached threads that hold shared ownership of what
// they use; they never keep the process alive.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vextrel_client/json_out.h"
#include "vextrel_client/vextrel.h"
#include "vextrel_desktop/message.h"
#include "vextrel_desktop/obs_folders.h"
#include "vextrel_desktop/obsws.h"
#include "vextrel_desktop/settings.h"
#include "vextrel_meld/channel.h"
#include "vextrel_meld/watch.h"

namespace vextrel::desktop {

// Writes one line to standard output and flushes it. Every console line of the desktop
// application (the engine's, the client's log, the tray's) goes through here under one lock,
// so lines of different threads never mix.
void console(const std::string& line);

// The replay buffer length, in seconds, that the engine sets in OBS: the longest clip.
inline constexpr int REPLAY_SECONDS = MAX_CLIP_SECONDS;

using EngineNotifyFn = std::function<void(const EngineMessage& message)>;
// Makes a connected OBS client for a port and password, or throws.
using ObsFactory = std::function<std::shared_ptr<OBSClient>(int port, const std::string& password)>;
// Makes a connected Meld channel for a port, or throws.
using MeldFactory = std::function<std::shared_ptr<meld::MeldChannel>(int port)>;
// Tells whether something listens on a port of the loopback interface.
using PortCheck = std::function<bool(int port)>;
// Tells whether OBS runs.
using RunningProbe = std::function<bool()>;
// Tells which OBS configuration folder the user's OBS reads, and why.
using ObsFolderFinder = std::function<ObsFolderChoice()>;
// Runs a function on a background thread of its own that never keeps the process alive.
using StartThreadFn = std::function<void(std::function<void()>)>;

// Messages of the capture (shown as "Couldn't save the clip: {message}").
extern const char* const REPLAY_WAS_OFF;
extern const char* const NO_SAVED_REPLAY;
// OBS answers 604 to StartReplayBuffer after the profile parameters were set: the
// profile's replay buffer only comes on when OBS loads the profile again.
extern const char* const REPLAY_BUFFER_UNAVAILABLE;
extern const char* const NO_MELD_FOLDER;

// The notice that the tray offers a sign-in button for (the Short's notice is a ClipNotice).
extern const char* const SIGN_IN_FIRST;
// obs_clip when nothing listens on OBS's port any more.
std::string obs_gone_message(int port);

// True when a TCP connection to host:port succeeds within `timeout` seconds; the
// connection is closed at once. Never throws.
bool port_open(int port, const std::string& host = "127.0.0.1", double timeout = 0.5);

// The construction parameters after `settings`, in order; an empty member takes
// its default.
struct EngineOptions {
  // Default: a client whose library root is the setting save_dir, source tag
  // "desktop", logging to standard output.
  std::shared_ptr<Vextrel> client;
  EngineNotifyFn notify;     // default: the message on standard output
  ObsFactory obs_factory;    // default: OBSClient("127.0.0.1", port, password).connect()
  MeldFactory meld_factory;  // default: MeldChannel("ws://127.0.0.1:{port}").connect()
  // Default: bundled_ffmpeg(), worked out once at construction. An engaged but
  // empty value means "no ffmpeg".
  std::optional<std::optional<std::string>> ffmpeg;
  // OBS's configuration folder, when it is fixed. Otherwise `find_obs_dir` (default:
  // find_obs_config_dir) tells it at each ensure_websocket_config, and the engine logs each
  // folder it turns to and why.
  std::optional<std::filesystem::path> obs_dir;
  ObsFolderFinder find_obs_dir;
  RunningProbe obs_running;                      // default: obs_running()
  SleepFn sleep;                                 // default: real_sleep
  PortCheck port_check;                          // default: port_open(port)
  ClockFn clock;                                 // default: wall_clock (deadlines)
  // Starts the clip jobs that do not run inside clip_that; default: a detached
  // std::thread. Each job holds shared ownership of what it uses.
  StartThreadFn start_thread;
  // The change notices of Meld's clip folder, for the pickup; default: a FolderWatch on it.
  meld::RescanGate::WatchFactory meld_watch;
};

class Engine {
 public:
  explicit Engine(Settings& settings, EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // --- source detection and OBS (all may be called from any thread) ---
  // "ok", "restart_obs", "close_obs" or "no_obs". Looks for OBS's folder first (see
  // EngineOptions::obs_dir).
  std::string ensure_websocket_config();
  // The OBS configuration folder in use: the one last found (looked for when none was yet).
  std::filesystem::path obs_dir();
  // The connected client, or nullptr when nothing listens on OBS's port. A new client becomes
  // obs() only after its replay buffer was prepared; when preparing fails, the call closes
  // it and throws, and obs() stays as it was.
  // `made`, when given, is set to the client this call returns or set up, also when setting it
  // up fails: that is the client a caller drops after a failure (drop_obs(made)).
  std::shared_ptr<OBSClient> connect_obs(std::shared_ptr<OBSClient>* made = nullptr);
  void prepare_replay_buffer();
  std::optional<std::string> obs_last_path();
  // Path of the replay OBS has just saved; throws on failure.
  // `used`, when given, is set to the client the capture used (see connect_obs).
  std::string obs_clip(double timeout = 30, std::shared_ptr<OBSClient>* used = nullptr);
  // Where the facecam shows in OBS's program output (find_facecam with the "facecam_source"
  // setting), as fractions of the canvas; nothing when OBS shows none as an upright
  // rectangle or cannot be asked. Never throws and tells the user nothing.
  std::optional<FacecamRect> obs_facecam(OBSClient& client);
  // "obs", "meld" or nothing; stored in mode().
  std::optional<std::string> detect();

  // --- clip that, Meld capture and pickup, retries ---
  // {"status": "busy"|"no_app"|"not_linked"|"error"|"started"|<job status>, ...}.
  // `seconds`: the clip's length (a length hotkey's); without it, the "seconds" setting's.
  // Never throws.
  Json clip_that(bool wait = true, std::optional<int> seconds = std::nullopt);
  // Asks Meld Studio for a clip of `seconds` (default: the "seconds" setting's) and waits for
  // its file.
  std::string meld_clip(std::optional<int> seconds = std::nullopt);
  std::vector<std::string> meld_watch_once();
  std::vector<Json> retry_pending();

  // --- shared state ---
  std::shared_ptr<OBSClient> obs() const;
  void set_obs(std::shared_ptr<OBSClient> client);
  // Closes the current client, if any, and clears the field.
  void drop_obs();
  // Closes `failed` and clears the field only while it still holds that client, so that a
  // newer connection made by another thread in the meantime stays. Nothing for no client.
  void drop_obs(const std::shared_ptr<OBSClient>& failed);
  std::shared_ptr<meld::MeldChannel> meld() const;
  void set_meld(std::shared_ptr<meld::MeldChannel> channel);
  std::optional<std::string> mode() const;
  bool restart_needed() const;
  // True while a clip_that holds the busy lock.
  bool busy() const;
  // True when the folder pickup counts `path` as known (never started again).
  bool meld_known(const std::string& path) const;

  Settings& s;
  const std::shared_ptr<Vextrel> cn;
  const EngineNotifyFn notify;
  const ObsFactory obs_factory;
  const MeldFactory meld_factory;
  const std::optional<std::string> ffmpeg;
  const ObsFolderFinder find_obs_dir;
  const RunningProbe obs_running;
  const SleepFn sleep;
  const PortCheck port_check;
  const ClockFn clock;
  const StartThreadFn start_thread;

 private:
  struct State;
  void prepare_replay_buffer(const std::shared_ptr<OBSClient>& o);
  std::optional<std::string> obs_last_path(const std::shared_ptr<OBSClient>& o);
  // Makes the current profile's basic.ini hold the replay buffer settings, while
  // OBS is closed; failures are logged, not passed on.
  void keep_profile_replay_buffer(bool known_closed);
  // Asks find_obs_dir, keeps its answer and logs a folder that differs from the last one.
  std::filesystem::path locate_obs_dir();
  Json prefs() const;

  std::shared_ptr<State> state_;
};

}  // namespace vextrel::desktop
