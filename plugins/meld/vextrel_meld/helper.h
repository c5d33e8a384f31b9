// The standalone Meld helper: a console program for Meld Studio users who do not
// run the tray application. It links the computer, then on each hotkey press asks
// Meld for a clip and sends the new file through a clip job; between presses it
// picks up clips that Meld saved by itself.
#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vextrel_client/vextrel.h"
#include "vextrel_client/websocket.h"
#include "vextrel_meld/channel.h"
#include "vextrel_meld/pickup.h"
#include "vextrel_meld/watch.h"

namespace vextrel::meld {

inline constexpr const char* HELPER_DEFAULT_HOTKEY = "<ctrl>+<alt>+c";
// Pause of the watch loop between passes, and the stability check of one file.
inline constexpr double WATCH_EVERY = 2.0;

// The parsed command line.
struct HelperArgs {
  bool link = false;
  bool unlink = false;
  std::string api;        // the clip service's base URL
  std::string clips_dir;  // "" when not given
  std::string save_dir;   // "" when not given
  int seconds = 60;
  std::string hotkey = HELPER_DEFAULT_HOTKEY;
  std::string host = "127.0.0.1";
  int port = MELD_DEFAULT_PORT;
  std::string layout, style, font;  // "" when not given
};

// The outcome of reading the command line: the arguments, or the exit status
// to end with (2 after a usage error, 0 after --help).
struct ParsedArgs {
  std::optional<HelperArgs> args;
  int exit_code = 0;
};

// Reads the options. A usage error writes the usage line and the message to
// `err`; --help writes the help to `out`. "--api" defaults to DEFAULT_API().
ParsedArgs parse_helper_args(const std::vector<std::string>& argv, std::ostream& out,
                             std::ostream& err);

// Everything the helper works with, for tests to replace; absent members take the
// real thing.
struct HelperDeps {
  LogFn out;                    // one console line; default: standard output, flushed
  std::ostream* err = nullptr;  // default: standard error
  SleepFn sleep;                // default: real_sleep
  ClockFn clock;                // default: wall_clock
  WebSocketFactory ws_factory;  // default: the channel's own connection
  // Runs a function on a background thread; default: a detached std::thread.
  std::function<void(std::function<void()>)> start_thread;
  std::function<bool(const std::string& url)> open_url;  // default: open_in_browser
  std::shared_ptr<Vextrel> client;      // main(): default a client built from the options
  std::optional<int> passes;            // main(): watch passes before returning; default forever
  RescanGate::WatchFactory make_watch;  // the clip folder's change notices; default: FolderWatch
};

class Helper {
 public:
  // Without a client, builds one for `a.api` with the library root `save_dir`,
  // else `clips_dir`, and the source tag "meld". Reads which clips are already
  // in the clip folder: those are never uploaded. Throws
  // std::filesystem::filesystem_error when the clip folder exists but cannot be listed.
  explicit Helper(HelperArgs a, std::shared_ptr<Vextrel> cn = nullptr,
                  std::shared_ptr<MeldChannel> ch = nullptr, HelperDeps deps = {});
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // The formatting preferences: layout, style and font, each only when not empty.
  Json prefs() const;

  // One hotkey press: ask Meld for a clip, wait up to 60 seconds for its file,
  // hand it to a clip job. A press while another one waits only says so.
  void trigger();

  // Starts the clip job for one file on a background thread and returns at once.
  void handle(const std::string& path);

  // One pass of the folder pickup (see MeldPickup): every clip file not seen before that
  // keeps the same non-zero size over WATCH_EVERY seconds goes to a clip job. The folder is
  // listed only when a RescanGate says so: after a change, while a new file waits for
  // another look, and once a minute. Nothing while a press waits for its clip.
  void watch_once();

  const HelperArgs& args() const { return a_; }
  Vextrel& client() const { return *cn_; }
  bool busy() const { return busy_; }
  bool known(const std::string& path) const;

 private:
  void say(const std::string& line) const;

  HelperArgs a_;
  std::shared_ptr<Vextrel> cn_;
  std::shared_ptr<MeldChannel> ch_;  // used by presses only, one at a time (busy_)
  HelperDeps deps_;
  std::atomic<bool> busy_{false};
  MeldPickup pickup_;             // the clips taken, by presses and by the watch loop
  std::string last_watch_error_;  // watch loop only
};

// The helper program: parses argv (without the program name), links when needed,
// then watches the clip folder. Gives the exit status; in normal use it never returns.
int main(const std::vector<std::string>& argv, HelperDeps deps = {});

}  // namespace vextrel::meld
