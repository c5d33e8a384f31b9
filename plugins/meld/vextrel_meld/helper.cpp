/*
 * Runs the console helper from command line to watch loop: main parses the options, links the
 * device if needed, builds one Helper, then starts the hotkey listener and polls the clip folder.
 * A press (trigger) and a poll (watch_once) run on different threads and both end in handle, which
 * starts a job thread per file. They share the pickup, whose claim lets one file through once, and
 * the busy flag, which keeps polls away while a press waits. Linking comes before the folder
 * check, so the link and unlink options work without a clip folder.
 */
#include "vextrel_meld/helper.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <climits>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "vextrel_client/browser.h"
#include "vextrel_client/clip_length.h"
#include "vextrel_client/hotkey_listener.h"
#include "vextrel_client/linking.h"
#include "vextrel_client/numbers.h"
#include "vextrel_client/unicode.h"

namespace fs = std::filesystem;

namespace vextrel::meld {

namespace {

constexpr const char* PROGRAM = "vextrel-meld";

// Console lines from any thread come out whole.
LogFn stdout_lines() {
  // Static, so every logger made here shares one lock, whichever thread or object holds a copy. A
  // mutex held inside the lambda would make it uncopyable, which std::function does not accept.
  static std::mutex mutex;
  return [](const std::string& line) {
    std::lock_guard lock(mutex);
    std::cout << line << '\n' << std::flush;
  };
}

// Nobody joins this thread: the work has to own what it uses and catch its own exceptions, since
// one that escapes ends the whole program.
void detached_thread(std::function<void()> work) {
  std::thread(std::move(work)).detach();
}

// Gives "" for a missing or null key. Text comes back without JSON quotes, anything else as its
// JSON form.
std::string text_of(const Json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : dump_line(*it);
}

constexpr const char* USAGE =
    "usage: vextrel-meld [-h] [--link] [--unlink] [--api URL] [--clips-dir DIR] [--save-dir DIR]\n"
    "                    [--seconds N] [--hotkey KEYS] [--host HOST] [--port PORT]\n"
    "                    [--layout LAYOUT] [--style STYLE] [--font FONT]\n";

void usage_error(std::ostream& err, const std::string& message) {
  err << USAGE << PROGRAM << ": error: " << message << std::endl;
}

}  // namespace

ParsedArgs parse_helper_args(const std::vector<std::string>& argv, std::ostream& out,
                             std::ostream& err) {
  CLI::App app{"Vextrel helper for Meld Studio", PROGRAM};
  // An option given twice takes its last value.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Options copy the policy above when they are added, so it has to be set before the first of
  // them.
  HelperArgs a;
  std::optional<std::string> api;
  std::string seconds_text, port_text;
  app.add_flag("--link", a.link, "link this device to your Vextrel account and exit");
  app.add_flag("--unlink", a.unlink);
  app.add_option("--api", api)->type_name("URL");
  app.add_option("--clips-dir", a.clips_dir, "Meld's clip output folder")->type_name("DIR");
  app.add_option("--save-dir", a.save_dir, "where Vextrel/raw + formatted go (default: clips dir)")
      ->type_name("DIR");
  auto* o_seconds =
      app.add_option("--seconds", seconds_text, "clip length 30-120 (Meld records at most 90 s)")
          ->type_name("N");
  app.add_option("--hotkey", a.hotkey,
                 "global hotkey in the listener's syntax, e.g. <ctrl>+<alt>+c or <f9>")
      ->type_name("KEYS");
  app.add_option("--host", a.host)->type_name("HOST");
  auto* o_port = app.add_option("--port", port_text)->type_name("PORT");
  app.add_option("--layout", a.layout)->type_name("LAYOUT");
  app.add_option("--style", a.style)->type_name("STYLE");
  app.add_option("--font", a.font)->type_name("FONT");

  // CLI11 takes the arguments of a vector from its back, so they go in reversed.
  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  try {
    // CallForHelp derives from ParseError, so its handler has to come first; otherwise --help
    // would end as a usage error with status 2.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help() << std::flush;
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    usage_error(err, e.what());
    return {std::nullopt, 2};
  }
  // Plain decimal whole numbers only; any size is accepted and clamped.
  const std::pair<CLI::Option*, int*> numbers[] = {{o_seconds, &a.seconds}, {o_port, &a.port}};
  for (const auto& [option, target] : numbers) {
    // An option not given keeps its default from HelperArgs; its text is empty and would fail as a
    // number.
    if (!*option) continue;
    const std::string& text = option == o_seconds ? seconds_text : port_text;
    // The bounds are those of int, so the cast below cannot change the value.
    auto value = parse_whole_number(text, INT_MIN, INT_MAX);
    if (!value) {
      usage_error(err, option->get_name() + ": " + text + " is not a whole number");
      return {std::nullopt, 2};
    }
    *target = static_cast<int>(*value);
  }
  a.api = api ? *api : DEFAULT_API();
  a.seconds = clamp_clip_seconds(a.seconds);
  return {std::move(a), 0};
}

// The pickup's pause reads deps_.sleep when it is called, after the body has filled in the
// defaults. It captures this, so the helper has to stay at one address.
Helper::Helper(HelperArgs a, std::shared_ptr<Vextrel> cn, std::shared_ptr<MeldChannel> ch,
               HelperDeps deps)
    : a_(std::move(a)),
      cn_(std::move(cn)),
      ch_(std::move(ch)),
      deps_(std::move(deps)),
      pickup_(MeldPickup::Options{FULL_RESCAN_EVERY, deps_.make_watch, {}, WATCH_EVERY,
                                  [this](double seconds) { deps_.sleep(seconds); }}) {
  if (!deps_.out) deps_.out = stdout_lines();
  if (!deps_.sleep) deps_.sleep = real_sleep;
  if (!deps_.clock) deps_.clock = wall_clock;
  if (!deps_.start_thread) deps_.start_thread = detached_thread;
  if (!cn_) {
    Vextrel::Options options;
    options.api = a_.api;
    options.root = !a_.save_dir.empty() ? a_.save_dir : a_.clips_dir;
    options.source = "meld";
    options.log = deps_.out;
    cn_ = std::make_shared<Vextrel>(std::move(options));
  }
  // Starts the pickup now, even with an empty snapshot. Otherwise the first pass would only record
  // what it finds, and a clip saved between construction and that pass would never be claimed.
  pickup_.know(a_.clips_dir.empty() ? Snapshot{} : snapshot(a_.clips_dir));
}

Helper::~Helper() = default;

void Helper::say(const std::string& line) const {
  deps_.out(line);
}

Json Helper::prefs() const {
  Json prefs = Json::object();
  if (!a_.layout.empty()) prefs["layout"] = a_.layout;
  if (!a_.style.empty()) prefs["style"] = a_.style;
  if (!a_.font.empty()) prefs["font"] = a_.font;
  return prefs;
}

bool Helper::known(const std::string& path) const {
  return pickup_.known(path);
}

void Helper::trigger() {
  // Test and set are one atomic step, so of two presses at once only one goes on. The refused one
  // leaves before the guard below exists and so cannot clear the other's flag.
  if (busy_.exchange(true)) {
    say("Vextrel: still saving the previous clip");
    return;
  }
  struct Release {
    std::atomic<bool>& busy;
    ~Release() { busy = false; }
  } release{busy_};

  try {
    // Taken before Meld is asked: a clip written quickly would otherwise already be in the
    // snapshot and not count as new.
    const Snapshot before = snapshot(a_.clips_dir);
    try {
      // The channel stays open between presses. A new one is stored only once connected, so ch_
      // never holds a channel whose connect failed.
      if (!ch_) {
        auto channel = std::make_shared<MeldChannel>(
            "ws://" + a_.host + ":" + std::to_string(a_.port), deps_.ws_factory);
        try {
          channel->connect();
        } catch (...) {
          channel->close();
          throw;
        }
        ch_ = std::move(channel);
      }
      ch_->record_clip(a_.seconds);
    } catch (const std::exception& e) {
      // A channel that failed is of no further use, so it is dropped and the next press connects
      // afresh. Returning clears the busy flag, which lets the watch loop take a clip made with
      // Meld's own hotkey.
      if (ch_) ch_->close();
      ch_.reset();
      say(std::string("Vextrel: couldn't reach Meld's WebSocket (") + e.what() +
          "); press Meld's own clip hotkey, the folder watcher will pick it up");
      return;
    }

    const auto path = wait_new_clip(a_.clips_dir, before, 60, 2.0, deps_.sleep, deps_.clock);
    // Nothing has been claimed here, so a clip that turns up later is left for the watch loop.
    if (!path) {
      say("Vextrel: no new clip appeared in " + a_.clips_dir);
      return;
    }
    const std::uintmax_t size = fs::file_size(*path);
    // A pass already running when the press began may have claimed this file; claim then gives
    // false and that pass starts the job.
    if (pickup_.claim(*path, size)) handle(*path);
  } catch (const std::exception& e) {
    say(std::string("Vextrel: couldn't take the clip (") + e.what() + ")");
  }
}

void Helper::handle(const std::string& path) {
  // The job holds what it needs by value: it may outlive this press and this object.
  deps_.start_thread([cn = cn_, path, seconds = a_.seconds, prefs = prefs(), out = deps_.out] {
    try {
      cn->process(path, seconds, "meld", prefs);
    } catch (const std::exception& e) {
      out("Vextrel: couldn't process " + path + " (" + e.what() + ")");
    }
  });
}

// The busy check only avoids needless overlap, as a press can still begin right after it. The
// claim in the pickup is what stops a file from being taken twice.
void Helper::watch_once() {
  if (busy_) return;
  try {
    // The callback runs while pass() holds its pass lock, so it has to return soon and must not
    // start another pass.
    pickup_.pass(a_.clips_dir, deps_.clock(), [this](const std::string& path) {
      say("Vextrel: new Meld clip " + path);
      handle(path);
    });
  } catch (const std::filesystem::filesystem_error& e) {
    // Said once for each new problem, not on every pass.
    if (last_watch_error_ != e.what()) {
      last_watch_error_ = e.what();
      say("Vextrel: can't read the clip folder " + a_.clips_dir + " (" + e.what() + ")");
    }
    return;
  }
  // After a pass without an error, the same problem is reported again if it comes back.
  last_watch_error_.clear();
}

int main(const std::vector<std::string>& argv, HelperDeps deps) {
  std::ostream& err = deps.err ? *deps.err : std::cerr;
  if (!deps.out) deps.out = stdout_lines();
  if (!deps.sleep) deps.sleep = real_sleep;
  if (!deps.start_thread) deps.start_thread = detached_thread;
  if (!deps.open_url) deps.open_url = open_in_browser;
  LogFn say = deps.out;

  ParsedArgs parsed = parse_helper_args(argv, std::cout, err);
  if (!parsed.args) return parsed.exit_code;
  HelperArgs a = std::move(*parsed.args);

  std::shared_ptr<Vextrel> cn = deps.client;
  try {
    if (!cn) {
      Vextrel::Options options;
      options.api = a.api;
      options.root = !a.save_dir.empty() ? a.save_dir : a.clips_dir;  // "" → home + "Videos"
      options.source = "meld";
      options.log = say;
      cn = std::make_shared<Vextrel>(std::move(options));
    }

    // Tested before linking, so with both flags given the unlink wins and the program ends.
    if (a.unlink) {
      cn->unlink();
      say("Unlinked. Also revoke it at " + a.api + "/device");
      return 0;
    }

    // With --link a device that is already linked goes through linking again. Without it only an
    // unlinked one does, and then carries on to the watch loop.
    if (a.link || !cn->linked()) {
      const Json start =
          cn->link_start(first_chars("Meld helper on " + host_name(), MAX_DEVICE_NAME));
      say("Open " + text_of(start, "verification_uri") + " and enter " +
          text_of(start, "user_code"));
      deps.open_url(text_of(start, "verification_uri_complete"));
      cn->link_wait(start, 600, deps.sleep, deps.clock);
      if (a.link) return 0;
    }
  } catch (const std::exception& e) {
    err << e.what() << std::endl;
    return 1;
  }

  if (a.clips_dir.empty()) {
    usage_error(err, "--clips-dir is required");
    return 2;
  }
  // Changes only what is printed: with 120 seconds the note names 90, while a.seconds stays 120.
  if (a.seconds > MELD_MAX_CLIP) {
    say("Note: Meld records at most " + std::to_string(MELD_MAX_CLIP) + "s; using " +
        std::to_string(MELD_MAX_CLIP) + "s");
  }

  std::shared_ptr<Helper> helper;
  try {
    // No channel is passed in, so the first press opens it and Meld need not be running yet.
    helper = std::make_shared<Helper>(a, cn, nullptr, deps);
  } catch (const std::exception& e) {
    err << "Vextrel: can't read the clip folder " << a.clips_dir << " (" << e.what() << ")"
        << std::endl;
    return 1;
  }

  // Trouble with earlier clips is only reported; it does not keep the helper from starting.
  try {
    cn->retry_pending();
  } catch (const std::exception& e) {
    say(std::string("retry_pending: ") + e.what());
  }

  HotkeyListener listener;
  try {
    // Each press runs on a thread of its own, which keeps the helper alive while it works.
    listener.start(a.hotkey, [helper, start_thread = deps.start_thread] {
      // A press can wait up to 60 seconds for its file, so it must not run inside the listener's
      // own callback.
      start_thread([helper] { helper->trigger(); });
    });
    say("Vextrel: ready. " + a.hotkey + " = clip the last " +
        std::to_string(std::min(a.seconds, MELD_MAX_CLIP)) + "s. Watching " + a.clips_dir);
  } catch (const std::exception& e) {
    say(std::string("Vextrel: global hotkey unavailable (") + e.what() +
        "); folder-watch mode only (use Meld's clip hotkey)");
  }

  // Without a pass count the second test is skipped and the loop has no end. A count of 3 runs
  // passes 0, 1 and 2, with a pause after each.
  for (int pass = 0; !deps.passes || pass < *deps.passes; ++pass) {
    try {
      helper->watch_once();
    } catch (const std::exception& e) {
      say(std::string("loop: ") + e.what());  // for example no thread could be started
    }
    deps.sleep(WATCH_EVERY);
  }
  listener.stop();  // only a bounded run gets here
  return 0;
}

}  // namespace vextrel::meld
