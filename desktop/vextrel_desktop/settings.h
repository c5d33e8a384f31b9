// The desktop settings file "desktop.json" and the hotkey grammar.
//
// A hotkey is stored as the text people write ("Ctrl+Shift+C"). parse_hotkey checks it and
// gives both the combination that the global hotkey listener takes ("<ctrl>+<shift>+c") and
// the tidy label that is stored and shown ("Ctrl+Shift+C").
//
// Besides "hotkey", which clips the "seconds" setting's length, the settings may hold one
// hotkey for each length of the menu ("hotkey_30" … "hotkey_120"). No two of these five hold
// the same keys.
#pragma once

#include <array>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vextrel_client/clip_length.h"
#include "vextrel_client/json_out.h"

namespace vextrel::desktop {

// Every setting with its default, in the order of the keys in the file.
extern const Json DEFAULTS;

// The name of the OBS source that is the facecam. Not in DEFAULTS: absent, null or "" means
// the topmost webcam of the program scene, found by its kind (see facecam_scene.h), and a
// file without it is written as it always was.
inline constexpr const char* FACECAM_SOURCE = "facecam_source";

// The clip lengths the tray menu offers and the range a setting accepts: CLIP_LENGTHS,
// MIN_CLIP_SECONDS and MAX_CLIP_SECONDS of vextrel_client/clip_length.h.

// Modifier names a hotkey text may use, each with the modifier it stands for
// ("ctrl", "alt", "shift" or "cmd").
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10> MODS{{
    {"ctrl", "ctrl"},
    {"control", "ctrl"},
    {"shift", "shift"},
    {"alt", "alt"},
    {"option", "alt"},
    {"cmd", "cmd"},
    {"win", "cmd"},
    {"super", "cmd"},
    {"command", "cmd"},
    {"meta", "cmd"},
}};

// Keys with a name of more than one character.
inline constexpr std::array<std::string_view, 41> NAMED{
    "up",        "down",        "left",         "right",     "home", "end",   "page_up",
    "page_down", "insert",      "delete",       "backspace", "tab",  "enter", "space",
    "pause",     "scroll_lock", "print_screen", "f1",        "f2",   "f3",    "f4",
    "f5",        "f6",          "f7",           "f8",        "f9",   "f10",   "f11",
    "f12",       "f13",         "f14",          "f15",       "f16",  "f17",   "f18",
    "f19",       "f20",         "f21",          "f22",       "f23",  "f24",
};

// A hotkey text that cannot be used; what() is the message shown to the user.
class HotkeyError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct Hotkey {
  std::string combination;  // the listener's syntax: "<ctrl>+<shift>+c", "<alt>+<f9>", "<f9>"
  std::string label;        // the stored and shown form: "Ctrl+Shift+C", "Alt+F9", "F9"
};

// Checks a hotkey text and gives its two forms; throws HotkeyError.
Hotkey parse_hotkey(std::string_view text);

// The key of the optional hotkey that clips `seconds` (one of CLIP_LENGTHS): "hotkey_60".
// These keys are not in DEFAULTS: absent, null or "" means no such hotkey, and a file that
// has none of them is written as it always was.
std::string length_hotkey_key(int seconds);

// A hotkey the settings hold: its key, the clip length it makes (0 for "hotkey", whose clips
// take the "seconds" setting's length) and its two forms.
struct HotkeySetting {
  std::string key;
  int seconds = 0;
  Hotkey hotkey;
};

// The settings of the desktop application, loaded over DEFAULTS and written whole on every
// change. One object is shared by all threads: reading a value and a change with its save
// exclude one another.
class Settings {
 public:
  // Loads the file at `path`; never fails and never writes. A missing or broken file gives
  // the defaults; an unusable `seconds` or `hotkey` is repaired in memory, and a length
  // hotkey that cannot be used (not text, not a hotkey, or the keys of "hotkey" or of a
  // shorter length's hotkey) is dropped in memory.
  explicit Settings(std::filesystem::path path);

  // A copy of the current value of `key`: the value in the file or set since, else the
  // default; null for a key that neither has, and for a key held as null.
  Json operator[](const std::string& key) const;

  // Changes one or more settings (a JSON object of key and value) and saves. A new `hotkey`
  // is stored as its label and a new `seconds` as a whole number clamped to 30..120; when
  // either cannot be used, nothing changes and HotkeyError (hotkey) or std::invalid_argument
  // (seconds) is thrown. A new length hotkey is stored as its label, and null or "" removes
  // it; a hotkey (main or length) whose keys another of them holds is refused with
  // HotkeyError too. A failed save keeps the new values in memory and passes the error on.
  void set(const Json& changes);
  void set(const std::string& key, Json value);

  // Writes the file through "<path>.tmp" (created 0600) moved over it in one step.
  void save();

  const std::filesystem::path& path() const { return path_; }
  Json data() const;  // a copy of every current value

 private:
  void save_locked();

  std::filesystem::path path_;
  Json data_;
  mutable std::mutex mutex_;
};

// "hotkey" first, then every length hotkey that is set, in the order of CLIP_LENGTHS.
std::vector<HotkeySetting> hotkey_settings(const Settings& s);

// A setting that should be a whole number from 0 to INT_MAX (a port, a length): a JSON number
// cut to its whole part, or `fallback` when it is not a number or out of that range.
int setting_int(const Settings& s, const std::string& key, int fallback);
// A setting that should be text; "" when it is not text.
std::string setting_text(const Settings& s, const std::string& key);

// Sets the program's FFmpeg priority switch (set_low_priority_encoding of
// vextrel_client/ffmpeg.h) from "low_priority_encoding": low priority unless the setting is
// false itself. Read once at start by the tray application and the headless commands.
void apply_encoding_priority(const Settings& s);

}  // namespace vextrel::desktop
