// The supervisor loop, the single-instance lock, the dialogs' AppleScript and
// the program's desktop start: the parts of the tray application that need no Qt.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "vextrel_desktop/app.h"
#include "vextrel_desktop/cli.h"
#include "vextrel_platform/app_channel.h"
#include "vextrel_platform/desktop_session.h"

namespace vextrel::desktop {
namespace {

// Lets a setting go into a message whatever its JSON type: the number 30 gives "30", a string
// loses its quotes and null gives nothing.
std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.is_null() ? "" : dump_line(value);
}

}  // namespace

// --- supervisor ---

Supervisor::Supervisor(Engine& engine, SupervisorHooks hooks)
    : engine_(engine), hooks_(std::move(hooks)) {
  // Empty hooks are filled in once here so that step() can call them without checks; calling an
  // empty std::function throws. each_tick stays optional and is tested in tick().
  if (!hooks_.toast) hooks_.toast = [](const std::string& m) { console("Vextrel: " + m); };
  if (!hooks_.set_status) hooks_.set_status = [](const std::string&) {};
  if (!hooks_.clock) hooks_.clock = wall_clock;
  if (!hooks_.sleep) hooks_.sleep = real_sleep;
  if (!hooks_.print) hooks_.print = console;
  if (!hooks_.start_thread)
    hooks_.start_thread = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  // Shared with the retry worker, which keeps its own reference and can still clear the flag if
  // this Supervisor is gone by then.
  retrying_ = std::make_shared<std::atomic<bool>>(false);
}

bool Supervisor::retrying() const {
  return retrying_->load();
}

void Supervisor::tick() {
  try {
    // Shares the try block with step(), so an exception from this hook skips the rest of the tick;
    // the next tick starts afresh.
    if (hooks_.each_tick) hooks_.each_tick();
    step();
  } catch (const std::exception& e) {
    hooks_.print(std::string("loop: ") + e.what());
  }
}

void Supervisor::run() {
  for (;;) {
    tick();
    // The pause follows the work: a tick that takes 2 seconds puts 7 seconds between two starts.
    hooks_.sleep(TICK_SECONDS);
  }
}

// Looks for a program when none is connected, otherwise checks the OBS connection; then come
// Meld's folder and the retry pass. A client dropped here is looked for again on the next tick,
// through the first branch.
void Supervisor::step() {
  Settings& s = engine_.s;
  if (!engine_.obs() && !engine_.meld()) {
    const std::string st = engine_.ensure_websocket_config();
    // The state can stay the same for many ticks, so told limits each notice to once per
    // Supervisor.
    if (st == "close_obs" && !told.count("close")) {
      told.insert("close");
      hooks_.toast(
          "One-time setup: close OBS so Vextrel can turn on its connection, then open OBS "
          "again.");
    } else if (st == "restart_obs" && !told.count("restart")) {
      told.insert("restart");
      hooks_.toast("OBS connection turned on. Start OBS (once) and Vextrel will connect.");
    }

    const std::optional<std::string> mode = engine_.detect();
    if (mode == "obs") {
      std::string failure;
      // Declared outside the try so that a client handed out before connect_obs() throws can still
      // be dropped below. It stays null if none was handed out.
      std::shared_ptr<OBSClient> made;
      try {
        if (engine_.connect_obs(&made)) {
          hooks_.set_status("connected to OBS · Replay Buffer on");
          hooks_.toast("Connected to OBS. Press " + text_of(s["hotkey"]) + " to clip the last " +
                       text_of(s["seconds"]) + "s.");
        } else {
          // OBS stopped listening between the probe and the connection.
          failure = "OBS stopped listening";
        }
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) {
        engine_.drop_obs(made);
        hooks_.set_status("OBS found, can't connect (" + failure + ")");
      }
    } else if (mode == "meld") {
      try {
        engine_.set_meld(
            engine_.meld_factory(setting_int(s, "meld_port", meld::MELD_DEFAULT_PORT)));
        hooks_.set_status("connected to Meld Studio");
      } catch (const std::exception& e) {
        hooks_.set_status(std::string("Meld found, can't connect (") + e.what() + ")");
      }
      if (text_of(s["meld_clips_dir"]).empty() && !told.count("meld")) {
        told.insert("meld");
        hooks_.toast("Meld connected. Set its clip folder in Settings.");
      }
    } else {
      hooks_.set_status(std::string("waiting for OBS or Meld Studio") +
                        (engine_.restart_needed() ? " (restart OBS once)" : ""));
    }
  } else if (auto obs = engine_.obs()) {
    try {
      // The answer is not used; the call only shows whether OBS still responds.
      obs->call("GetVersion");
    } catch (const std::exception&) {
      engine_.drop_obs(obs);
      hooks_.set_status("OBS closed");
    }
  }

  // Comes after the connection step, so a Meld client made in this tick has its folder looked at
  // straight away.
  if (engine_.mode() == "meld" || engine_.meld()) engine_.meld_watch_once();

  const double now = hooks_.clock();
  // last_retry starts at 0, so with the wall clock the first tick is due. After a pass at 1000, a
  // tick at 1300 is not due but one at 1305 is. The flag is tested second, so it is set only when
  // a pass is due. If a pass still runs, last_retry stays put and the next one starts on the first
  // tick after it ends.
  if (now - last_retry > RETRY_SECONDS && !retrying_->exchange(true)) {
    last_retry = now;
    try {
      hooks_.start_thread([&engine = engine_, running = retrying_] {
        try {
          engine.retry_pending();  // reports its own errors
        } catch (...) {
        }
        running->store(false);
      });
    } catch (...) {
      // No worker exists to clear the flag, so without this no later pass would start. last_retry
      // is already set, so the next try comes after the usual interval, and tick() prints the
      // error.
      retrying_->store(false);
      throw;
    }
  }
}

// --- AppleScript dialogs ---

std::string applescript_quote(const std::string& text) {
  // Backslashes and double quotes each get a backslash in front, so say "hi" becomes "say \"hi\""
  // and the text cannot end the AppleScript literal early.
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  return out + "\"";
}

std::string applescript_ask_text(const std::string& title, const std::string& prompt,
                                 const std::string& default_text) {
  return "text returned of (display dialog " + applescript_quote(prompt) + " default answer " +
         applescript_quote(default_text) + " with title " + applescript_quote(title) + ")";
}

std::string applescript_ask_folder(const std::string& title) {
  // choose folder gives an alias; POSIX path of turns it into a path with slashes.
  return "POSIX path of (choose folder with prompt " + applescript_quote(title) + ")";
}

// --- single instance ---

std::optional<InstanceLock> single_instance() {
  return lock_instance(LOCK_PORT);
}

// --- the desktop start ---

std::string usage() {
  return std::string("Vextrel Desktop ") + VERSION +
         "\n"
         "\n"
         "Usage:\n"
         "  Vextrel [--background]   run in the system tray (--background: no welcome "
         "notification)\n"
         "  Vextrel --status         is this computer signed in? (one JSON line)\n"
         "  Vextrel --link           sign this computer in through the browser\n"
         "  Vextrel --process FILE   make Shorts from a saved replay file\n"
         "  Vextrel --recent         the newest finished clips\n"
         "  Vextrel --unlink         sign this computer out\n"
         "  Vextrel --clip           ask the running tray app to clip (for a key bound in the "
         "desktop's settings)\n"
         "  Vextrel --help | --version\n"
         "\n"
         "The commands print one JSON object per line; \"Vextrel --process --help\" lists "
         "their options.\n";
}

int clip_command(std::ostream& err) {
  try {
    request_clip();
    return 0;
  } catch (const AppNotRunning& e) {
    // The more specific failure adds a hint on what to do; both failures end with status 1.
    err << "Vextrel: " << e.what()
        << ". Start Vextrel first; then Vextrel --clip asks it to clip.\n";
  } catch (const std::exception& e) {
    err << "Vextrel: " << e.what() << "\n";
  }
  err.flush();
  return 1;
}

int main(const std::vector<std::string>& argv) {
  auto has = [&](const char* flag) {
    return std::find(argv.begin(), argv.end(), flag) != argv.end();
  };
  bool headless = std::any_of(argv.begin(), argv.end(), [](const std::string& arg) {
    return std::find(CLI_FLAGS.begin(), CLI_FLAGS.end(), arg) != CLI_FLAGS.end();
  });
  // Checked before "--help", so "--process --help" reaches the command's own help and not the
  // general usage text.
  if (headless) return cli::main(argv);
  if (has("--help")) {
    std::cout << usage() << std::flush;
    return 0;
  }
  if (has("--version")) {
    std::cout << "Vextrel Desktop " << VERSION << "\n" << std::flush;
    return 0;
  }

  // Must come before the lock: the tray application being asked holds it, so this process would
  // stop at "already running".
  if (has("--clip")) return clip_command(std::cerr);

  // Stays in scope until the process ends, which keeps a second copy out for as long as the tray
  // runs.
  std::optional<InstanceLock> lock = single_instance();
  if (!lock) {
    console("Vextrel is already running");
    return 0;
  }
  if (const std::string problem = desktop_session_problem(); !problem.empty()) {
    std::cerr << "Vextrel: " << problem
              << ". Start Vextrel inside your desktop session, or use one of the commands of "
                 "\"Vextrel --help\".\n";
    return 1;
  }

  {
    App app;
    app.run(has("--background"));
    // Captures, uploads and a sign-in may still run on background threads; they end with
    // the process. What they wrote so far is on disk already. Ending here, without running
    // destructors, keeps them from using objects that are being torn down.
    std::cout.flush();
    std::cerr.flush();
    // _Exit() does not flush C streams, so buffered output would be lost without this.
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

}  // namespace vextrel::desktop
