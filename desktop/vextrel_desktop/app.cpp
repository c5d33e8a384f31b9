// The tray application's own part, the same on every front-end: its state, the menu actions
// and the start-up steps once the tray is up.
#include "vextrel_desktop/app.h"

#include <cstdlib>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "vextrel_client/browser.h"
#include "vextrel_client/linking.h"
#include "vextrel_client/paths.h"
#include "vextrel_client/typed_setting.h"
#include "vextrel_desktop/autostart.h"
#include "vextrel_platform/opener.h"

namespace vextrel::desktop {
namespace {

// A string comes back as it is and a missing or null value as ""; a value of another type is given
// as its JSON text, so a caller always has something to show.
std::string text_setting(const Settings& s, const std::string& key) {
  Json v = s[key];
  return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : dump_line(v);
}

bool flag_setting(const Settings& s, const std::string& key) {
  Json v = s[key];
  return v.is_boolean() ? v.get<bool>() : false;
}

}  // namespace

// Members are built in the order the class declares them, not the order written here: the settings
// first, since the engine takes them, and the linker last, since it uses engine.cn. A `notify`
// given in the options is overwritten, so engine messages go through toast(), which does no more
// than print while there is no icon.
App::App(AppOptions options)
    : s(options.settings_path ? *options.settings_path
                              : std::filesystem::path(config_dir()) / "desktop.json"),
      engine(s,
             [&] {
               // Before the engine can start any FFmpeg.
               apply_encoding_priority(s);
               EngineOptions e = std::move(options.engine);
               e.notify = [this](const EngineMessage& m) { toast(m); };
               return e;
             }()),
      status_("Starting…"),
      linker(
          *engine.cn, "Vextrel Desktop on " + host_name(),
          [](const std::string& url) { open_in_browser(url); },
          [this](const std::string& m) { toast(m); },
          LinkerOptions{[this] { set_status(status()); }, {}, {}, {}, MAX_CODES, {}}) {
  // Before the tray exists: nothing waits on this read of the device record.
  linked_ = engine.cn->linked().has_value();
}

// The bind threads are detached and use this object, so the destructor has to outwait them.
// hk_closing_ is set first: from then on request_bind() starts no thread, and the count in
// hk_binding_ can only fall.
App::~App() {
  {
    std::lock_guard lock(hk_mutex_);
    hk_closing_ = true;
  }
  hk->stop();  // a bind that waits for the desktop gives way
  std::unique_lock lock(hk_mutex_);
  hk_done_.wait(lock, [this] { return hk_binding_ == 0; });
  // Released before the listener is stopped, because its callback tell_reach() takes the same
  // mutex.
  lock.unlock();
  // A bind that was already past the first stop may have started the listener since; with no bind
  // left, this stop is the last word.
  hk->stop();
}

void App::toast(const EngineMessage& message) {
  console("Vextrel: " + message.text);
  tray_notify(notice_for(message));
}

std::string App::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void App::set_status(const std::string& text) {
  {
    std::lock_guard lock(status_mutex_);
    status_ = text;
  }
  // Called after the lock is released: on the GUI thread the Windows tray runs the update at once,
  // and that reads status(), which locks status_mutex_ again.
  tray_update();
}

void App::refresh() {
  tray_update();
}

// The read may take long, so it runs without the lock, and linked_changes_ shows whether its
// answer is still good. If the count was 3 before the read and a sign-out made it 4 meanwhile, the
// record may have been read before it was removed, and the answer is dropped.
void App::refresh_linked() {
  unsigned changes_before = 0;
  {
    std::lock_guard lock(linked_mutex_);
    changes_before = linked_changes_;
  }
  const bool now = engine.cn->linked().has_value();
  bool changed = false;
  {
    std::lock_guard lock(linked_mutex_);
    if (linked_changes_ != changes_before) return;
    changed = linked_.exchange(now) != now;
  }
  if (changed) refresh();
}

void App::set_linked(bool now) {
  bool changed = false;
  {
    std::lock_guard lock(linked_mutex_);
    // Counted even when the value stays the same, so that a read under way in refresh_linked() is
    // dropped in that case too.
    ++linked_changes_;
    changed = linked_.exchange(now) != now;
  }
  if (changed) refresh();
}

TrayState App::tray_state() const {
  TrayState t;
  t.status = status();
  t.linked = linked();
  t.hotkey = text_setting(s, "hotkey");
  t.signing_in = linker.active();
  t.code = linker.code();
  const Json seconds = s["seconds"];
  // A setting that is missing or not an integer leaves the value TrayState starts with.
  if (seconds.is_number_integer()) t.seconds = seconds.get<int>();
  t.autostart = flag_setting(s, "autostart");
  t.version = VERSION;
  return t;
}

void App::perform(const Notice& notice, NoticeAction action) {
  switch (action) {
    case NoticeAction::open_clip:
      open_path(notice.clip);
      break;
    case NoticeAction::show_in_folder:
      open_path(std::filesystem::path(notice.clip).parent_path().string());
      break;
    case NoticeAction::sign_in:
      sign_in();
      break;
  }
}

void App::perform(const TrayItem& item) {
  switch (item.action) {
    case TrayAction::clip_that:
      clip_that();
      break;
    case TrayAction::sign_in:
      sign_in();
      break;
    case TrayAction::show_code:
      linker.reopen();
      break;
    case TrayAction::open_clips:
      // Finding the folder can throw; caught here, the error ends as a console line and does not
      // travel up into the front-end's event loop.
      try {
        open_path(engine.cn->dirs().formatted);
      } catch (const std::exception& e) {
        console(std::string("open_path: ") + e.what());
      }
      break;
    case TrayAction::change_hotkey:
      change_hotkey();
      break;
    case TrayAction::set_seconds:
      // set_seconds() only returns the action; the second pair of parentheses runs it.
      set_seconds(item.value)();
      break;
    case TrayAction::toggle_autostart:
      toggle_autostart();
      break;
    case TrayAction::set_meld_dir:
      set_meld_dir();
      break;
    case TrayAction::set_facecam_source:
      set_facecam_source();
      break;
    case TrayAction::sign_out:
      sign_out();
      break;
    case TrayAction::open_addons:
      open_in_browser(DEFAULT_API() + "/addons");
      break;
    case TrayAction::none:
    case TrayAction::quit:
      break;
  }
}

void App::bind_hotkey() {
  request_bind("");
}

// Registers the request under the mutex before its thread exists, so ~App() cannot miss a bind
// that has not begun to run. `then` replaces the text of an earlier request not yet told: after
// several quick changes only the last one is announced.
void App::request_bind(std::string then) {
  std::lock_guard lock(hk_mutex_);
  if (hk_closing_) return;
  ++hk_wanted_;
  hk_then_ = std::move(then);
  ++hk_binding_;
  std::thread([this] { run_bind(); }).detach();
}

// Binds the settings as they are now and repeats while newer requests came in. With mine = 1 and
// hk_wanted_ at 2 after the start, it takes mine = 2 and reads the settings again. The mutex is
// held only around the counters and hk_then_, never during hk->start() or a toast. A superseded or
// closing bind leaves without a message, but still passes the countdown at the end.
void App::run_bind() {
  std::unique_lock lock(hk_mutex_);
  std::uint64_t mine = hk_wanted_;
  for (;;) {
    lock.unlock();
    std::optional<std::string> failure;
    bool superseded = false;
    try {
      // The hotkey is the listener's "clip"; each length hotkey has an id of its own.
      std::vector<HotkeyText> keys;
      std::map<std::string, int> lengths;
      for (const HotkeySetting& h : hotkey_settings(s)) {
        // Zero seconds marks the main hotkey; other entries carry their clip length.
        if (h.seconds == 0) {
          keys.push_back({MAIN_HOTKEY_ID, h.hotkey.combination, MAIN_HOTKEY_DESCRIPTION});
          continue;
        }
        // A length of 60 gives the main id followed by "_60", which the press callback looks up in
        // `lengths`.
        const std::string id = std::string(MAIN_HOTKEY_ID) + "_" + std::to_string(h.seconds);
        keys.push_back({id, h.hotkey.combination,
                        "Clip the last " + std::to_string(h.seconds) + " seconds"});
        lengths[id] = h.seconds;
      }
      // Looks only at the front entry, so it relies on the main hotkey being listed first. When
      // parse_hotkey() throws, hk->start() is skipped and the length hotkeys are not bound in this
      // pass either.
      if (keys.empty() || keys.front().id != MAIN_HOTKEY_ID)
        parse_hotkey(text_setting(s, "hotkey"));  // says why the hotkey cannot be used
      // The callback takes `lengths` by copy, because it is called for presses long after this
      // pass has ended.
      hk->start(
          keys,
          [this, lengths](const std::string& id) {
            if (auto it = lengths.find(id); it != lengths.end())
              clip_that(it->second);
            else
              clip_that();
          },
          [this] { tell_reach(); });
    } catch (const HotkeyStartSuperseded&) {
      superseded = true;  // the bind that took over tells how it went
    } catch (const std::exception& e) {
      failure = e.what();
    }
    lock.lock();
    if (superseded || hk_closing_) break;
    // A change that came meanwhile may have given way to this bind: bind what is set now.
    if (mine != hk_wanted_) {
      mine = hk_wanted_;
      continue;
    }
    // Taken out under the lock, so a text is told by one bind only. The lock is then dropped, as
    // tell_reach() below takes it itself.
    const std::string then = std::exchange(hk_then_, "");
    lock.unlock();
    if (failure) {
      std::string message = "Hotkey unavailable (" + *failure + "). Use the tray menu's Clip that.";
      if (const std::string advice = hotkey_permission_advice(); !advice.empty())
        message += " " + advice;
      toast(message);
    } else {
      tell_reach();
    }
    if (!then.empty()) toast(then);
    lock.lock();
    break;
  }
  --hk_binding_;
  // Notified with the lock still held: ~App() cannot leave its wait and destroy the condition
  // variable before this call is over.
  hk_done_.notify_all();
}

void App::tell_reach() {
  const std::string limitation = hk->limitation();
  if (limitation.empty()) return;
  {
    // Each said once: a later hotkey reaches as far as this one.
    std::lock_guard lock(hk_mutex_);
    // insert() gives false for a limitation told before. The set needs the lock because bind
    // threads and the listener's callback both come here.
    if (!told_reach_.insert(limitation).second) return;
  }
  std::string message = limitation;
  if (const std::string advice = hotkey_permission_advice(); !advice.empty())
    message += " " + advice;
  toast(message);
}

// Returns at once, so neither the menu nor the hotkey listener waits for the capture.
void App::clip_that() {
  std::thread([this] { engine.clip_that(); }).detach();
}

void App::clip_that(int seconds) {
  std::thread([this, seconds] { engine.clip_that(true, seconds); }).detach();
}

void App::sign_in() {
  if (linked()) return;
  // A second click during a sign-in brings back the running one and starts no other.
  if (linker.active()) {
    linker.reopen();
    return;
  }
  linker.opened = false;
  std::thread([this] {
    std::optional<DeviceRecord> result;
    try {
      result = linker.run();
    } catch (const std::exception& e) {
      console(std::string("sign_in: ") + e.what());
    }
    // Goes through set_linked() first, so a record read that began before the sign-in cannot put
    // the old answer back.
    if (result) set_linked(true);
    refresh_linked();
    // Asks linked() again after the fresh read: a run that gave no result is not reported when the
    // record shows a sign-in after all.
    if (!result && !linked())
      toast("Sign-in paused. Click Sign in in the Vextrel tray menu to try again.");
    // Stores the text it already has; what counts is the redraw, since the menu also shows the
    // linker's state.
    set_status(status());
  }).detach();
}

namespace {

std::string not_saved(const std::exception& e) {
  return std::string("Could not save the setting: ") + e.what();
}

}  // namespace

void App::change_hotkey() {
  std::thread([this] {
    std::vector<TextField> fields{
        {"New hotkey (e.g. Ctrl+Shift+C, Alt+F9):", text_setting(s, "hotkey")}};
    // Fixes the order apply_hotkeys() relies on: field 0 is the main hotkey and field i + 1
    // belongs to CLIP_LENGTHS[i].
    for (int seconds : CLIP_LENGTHS)
      fields.push_back({"Hotkey for " + std::to_string(seconds) + " s clips (optional):",
                        text_setting(s, length_hotkey_key(seconds))});
    std::optional<std::vector<std::string>> answers = ask_texts("Vextrel hotkey", fields);
    if (answers) apply_hotkeys(*answers);
  }).detach();
}

void App::apply_hotkey(const std::string& answer) {
  apply_hotkeys({answer});
}

void App::apply_hotkeys(const std::vector<std::string>& answers) {
  Json changes = Json::object();
  // Not compared with the present setting, unlike the lengths below, so accepting the dialog with
  // the hotkey as it was still saves and binds it again.
  if (!answers.empty() && !answers[0].empty()) changes["hotkey"] = answers[0];
  // Lengths without an answer stay as they are: for the single answer of apply_hotkey(), 0 + 1 < 1
  // is false and the loop does nothing.
  for (size_t i = 0; i < CLIP_LENGTHS.size() && i + 1 < answers.size(); ++i) {
    const std::string key = length_hotkey_key(CLIP_LENGTHS[i]);
    // A field of blanks only is an empty one: no hotkey for that length.
    const std::string& answer = answers[i + 1];
    const bool blank = answer.find_first_not_of(" \t") == std::string::npos;
    const std::string value = blank ? "" : answer;
    if (value != text_setting(s, key)) changes[key] = value;
  }
  if (changes.empty()) return;
  std::optional<std::string> failure;
  try {
    // All changes go in one call, so a refused length hotkey does not leave a new main hotkey
    // behind.
    s.set(changes);
  } catch (const HotkeyError& e) {
    toast(std::string("Hotkey not changed: ") + e.what());
    return;
  } catch (const std::exception& e) {
    failure = not_saved(e);
  }
  // A hotkey that could not be saved is still the one in memory and in the menu: it works
  // until Vextrel quits.
  refresh();
  if (failure) toast(*failure);
  request_bind(failure ? "" : hotkeys_now());
}

std::string App::hotkeys_now() const {
  std::string text = "Hotkey is now " + text_setting(s, "hotkey");
  // The first length follows "; " and later ones ", ", as in "Hotkey is now Ctrl+Shift+C; F6 clips
  // 30 s, F7 clips 60 s".
  std::string lengths;
  for (const HotkeySetting& h : hotkey_settings(s))
    if (h.seconds != 0)
      lengths += (lengths.empty() ? "; " : ", ") + h.hotkey.label + " clips " +
                 std::to_string(h.seconds) + " s";
  return text + lengths;
}

void App::set_meld_dir() {
  // The chooser blocks its caller until the user answers, so it is asked from a thread of its own;
  // a cancelled one leaves the setting alone.
  std::thread([this] {
    std::optional<std::string> folder =
        ask_folder("Pick Meld Studio's clip folder", text_setting(s, "meld_clips_dir"));
    if (folder) apply_meld_dir(*folder);
  }).detach();
}

void App::apply_meld_dir(const std::string& folder) {
  try {
    s.set("meld_clips_dir", folder);
  } catch (const std::exception& e) {
    toast(not_saved(e));
    return;
  }
  toast("Meld clip folder set");
}

void App::set_facecam_source() {
  std::thread([this] {
    std::optional<std::string> name =
        ask_text("Vextrel facecam", "OBS source that shows your camera (empty: the webcam):",
                 setting_text(s, FACECAM_SOURCE));
    if (name) apply_facecam_source(*name);
  }).detach();
}

void App::apply_facecam_source(const std::string& answer) {
  const std::string name = trimmed_setting(answer);
  try {
    s.set(FACECAM_SOURCE, name);
  } catch (const std::exception& e) {
    toast(not_saved(e));
    return;
  }
  toast(name.empty() ? FACECAM_FOUND_BY_KIND : "Facecam source set: " + name);
}

void App::toggle_autostart() {
  const bool on = !flag_setting(s, "autostart");
  try {
    // The system's entry is changed before the setting, so when that fails the setting keeps its
    // old value.
    autostart::set_enabled(on);
    s.set("autostart", on);
  } catch (const std::exception& e) {
    toast(std::string("Couldn't change autostart (") + e.what() + ")");
  }
  refresh();
}

std::function<void()> App::set_seconds(int n) {
  return [this, n] {
    try {
      s.set("seconds", n);
    } catch (const std::exception& e) {
      toast(not_saved(e));
    }
    refresh();
  };
}

void App::sign_out() {
  // The menu shows the change at once; removing the record (and the keyring's secret) may
  // wait, so it runs on a thread of its own.
  set_linked(false);
  std::thread([this] {
    try {
      engine.cn->unlink();
      toast("Signed out");
    } catch (const std::exception& e) {
      console(std::string("sign_out: ") + e.what());
    }
    // If unlink() failed and the record is still there, this read turns the menu back to signed
    // in.
    refresh_linked();
  }).detach();
}

void App::loop() {
  SupervisorHooks hooks;
  // Notices within a tick when the device record changed by another way than this object's own
  // sign-in or sign-out.
  hooks.each_tick = [this] { refresh_linked(); };
  hooks.toast = [this](const std::string& m) { toast(m); };
  hooks.set_status = [this](const std::string& text) { set_status(text); };
  Supervisor(engine, std::move(hooks)).run();
}

void App::setup(bool background) {
  background_ = background;
  const bool tray_available = tray_show();

  const char* no_autostart = std::getenv("VEXTREL_NO_AUTOSTART");
  // An unset or empty variable leaves autostart on; any other text, even "0", skips the step. The
  // entry is written again at each start, and a failure does not hold up the rest.
  if (flag_setting(s, "autostart") && (!no_autostart || !*no_autostart)) {
    try {
      autostart::set_enabled(true);
    } catch (const std::exception&) {
    }
  }
  // "Vextrel --clip" from a key the desktop binds reaches this copy.
  try {
    channel_ = std::make_unique<AppChannel>([this] { clip_that(); });
  } catch (const std::exception& e) {
    console(std::string("Vextrel --clip will not reach this copy: ") + e.what());
  }
  const std::string hotkey = text_setting(s, "hotkey");
  if (!tray_available)
    toast("No system tray here, so Vextrel shows no icon. It keeps running: press " + hotkey +
          " to clip.");
  // The rest may wait: the keyring, and a desktop that asks the user to confirm the hotkey
  // (bind_hotkey() returns at once). Off the GUI thread, which keeps drawing the menu.
  std::thread([this, background, tray_available, hotkey] {
    bind_hotkey();
    // Has to come before the test of linked(), which otherwise would go by the answer read when
    // the application was constructed.
    refresh_linked();
    if (!linked())
      sign_in();
    else if (!background && tray_available)
      toast("Vextrel is running in the tray. Hotkey: " + hotkey);
    // Never returns, so this thread becomes the supervisor's; sign_in() above does not delay it,
    // having a thread of its own.
    loop();
  }).detach();
}

}  // namespace vextrel::desktop
