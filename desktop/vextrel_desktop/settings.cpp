/*
 * Loads, repairs, changes and saves the desktop settings, and turns hotkey text into the
 * listener's combination and the shown label. The Settings constructor lays the file's values over
 * DEFAULTS and repairs them in memory; set() checks a whole batch of changes before it touches
 * data_, then applies and saves it under mutex_. parse_hotkey is the one judge of hotkey text:
 * loading, changing and listing hotkeys all go through it, so they agree on what is usable. The
 * free functions at the end read through Settings::operator[] and so work on copies made under the
 * lock.
 */
#include "vextrel_desktop/settings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "vextrel_client/paths.h"
#include "vextrel_client/ffmpeg.h"
#include "vextrel_client/unicode.h"
#include "vextrel_platform/durable_file.h"
#include "vextrel_platform/path_text.h"

namespace vextrel::desktop {

namespace fs = std::filesystem;

// A Settings object starts as a copy of this, so a key the file lacks gets its value here and is
// written out at the next save.
const Json DEFAULTS = {
    {"hotkey", "Ctrl+Shift+C"},
    {"seconds", 60},
    {"autostart", false},
    {"obs_port", 4455},
    {"obs_password", ""},
    {"meld_port", 13376},
    {"meld_clips_dir", ""},
    {"save_dir", ""},
    {"layout", ""},
    {"style", ""},
    {"font", ""},
    {"low_priority_encoding", true},
};

namespace {


// Repair values for an unusable setting. They repeat the entries in DEFAULTS and must change with
// them, or a broken value would be repaired to something other than what a missing one gets.
constexpr std::string_view DEFAULT_HOTKEY = "Ctrl+Shift+C";
constexpr int DEFAULT_SECONDS = 60;

// Every hotkey setting's key with the clip length it makes (0: the "seconds" setting's), in
// the order in which they are checked against each other.
std::vector<std::pair<std::string, int>> hotkey_keys() {
  // The main hotkey comes first, so that at load it wins over a length hotkey with the same keys.
  std::vector<std::pair<std::string, int>> keys{{"hotkey", 0}};
  for (int seconds : CLIP_LENGTHS) keys.emplace_back(length_hotkey_key(seconds), seconds);
  return keys;
}

// What a hotkey setting's keys do, as a refusal names it.
std::string hotkey_use(int seconds) {
  return seconds == 0 ? "Clip that" : std::to_string(seconds) + " s clips";
}

// A length hotkey's value that means none.
bool no_hotkey(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

// The combination of a usable hotkey text; nothing for anything else.
std::optional<std::string> combination_of(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  try {
    return parse_hotkey(v.get_ref<const std::string&>()).combination;
  } catch (const HotkeyError&) {
    return std::nullopt;
  }
}

// Parallel arrays: one index means the same modifier in both.
constexpr std::array<std::string_view, 4> MOD_ORDER{"ctrl", "alt", "shift", "cmd"};
constexpr std::array<std::string_view, 4> MOD_LABELS{"Ctrl", "Alt", "Shift", "Cmd"};

// White space as people's editors and keyboards produce it: ASCII controls that
// separate text, and the Unicode separators.
bool is_space(char32_t cp) {
  if (cp == U' ' || (cp >= U'\t' && cp <= U'\r') || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85)
    return true;
  return is_separator(cp);
}

std::u32string strip(std::u32string s) {
  auto first = std::find_if_not(s.begin(), s.end(), is_space);
  // For all-blank text `first` is end() and `last` is begin(), so the comparison below fails and
  // the result is empty instead of a reversed range.
  auto last = std::find_if_not(s.rbegin(), s.rend(), is_space).base();
  return first < last ? std::u32string(first, last) : std::u32string();
}

std::u32string lower(std::u32string s) {
  for (char32_t& cp : s) cp = lower_case(cp);
  return s;
}

// Works on code points rather than bytes, since a hotkey's single character may take several bytes
// in UTF-8.
std::string upper(std::string_view text) {
  std::u32string s = decode_utf8(text);
  for (char32_t& cp : s) cp = upper_case(cp);
  return encode_utf8(s);
}

// The search goes on after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as it would match at every position.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Empty fields are kept: "a++b" gives "a", "" and "b", and text without the separator gives one
// piece.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at = s.find(sep); at != std::string::npos; at = s.find(sep, start)) {
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

// Brings one piece of a hotkey text to the spelling used in MODS and NAMED: " Page Up " and "PgUp"
// both become "page_up". A blank piece becomes "", which parse_hotkey leaves out.
std::string normalise_piece(const std::string& piece) {
  std::string p;
  if (valid_utf8(piece)) {
    p = encode_utf8(lower(strip(decode_utf8(piece))));
  } else {
    // Bytes that are not UTF-8 stay as they are, so that they are reported, not replaced.
    size_t first = piece.find_first_not_of(" \t\r\n\f\v");
    size_t last = piece.find_last_not_of(" \t\r\n\f\v");
    if (first != std::string::npos) p = piece.substr(first, last - first + 1);
    for (char& c : p)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Must follow the trimming, or blanks at the ends would become underscores and the name would
  // match nothing. The two replacements after it look for lower case only, so they need the
  // lowered text.
  std::replace(p.begin(), p.end(), ' ', '_');
  replace_all(p, "pgup", "page_up");
  replace_all(p, "pgdn", "page_down");
  return p;
}

// Lets the listener's own form be read as well: "<ctrl>" gives "ctrl". A piece made only of
// brackets gives "", which parse_hotkey counts as a key and then refuses, so "<" and ">" cannot be
// keys.
std::string strip_brackets(const std::string& p) {
  size_t first = p.find_first_not_of("<>");
  if (first == std::string::npos) return {};
  size_t last = p.find_last_not_of("<>");
  return p.substr(first, last - first + 1);
}

bool is_named(std::string_view key) {
  return std::find(NAMED.begin(), NAMED.end(), key) != NAMED.end();
}

// One printable character other than "+", given as valid UTF-8.
bool is_single_printable(const std::string& key) {
  std::u32string cps = decode_utf8(key);
  return cps.size() == 1 && cps[0] != U'+' && is_printable(cps[0]) && valid_utf8(key);
}

bool is_f_key(std::string_view key) {
  // The size test keeps out the plain letter "f", which needs a modifier. "f99" passes here, but
  // parse_hotkey has by then refused it because it is not in NAMED.
  return key.size() > 1 && key[0] == 'f' &&
         std::all_of(key.begin() + 1, key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "page_up" -> "Page Up", "f9" -> "F9"
std::string named_label(std::string_view name) {
  std::string out;
  bool word_start = true;
  for (char c : name) {
    if (c == '_') {
      out += ' ';
      word_start = true;
    } else {
      out += word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      word_start = false;
    }
  }
  return out;
}

// A whole decimal number written as text, with optional blanks around it and a sign.
// Numbers far outside the clip lengths saturate, which clamping then takes care of.
std::optional<double> parse_whole_text(const std::string& text) {
  size_t i = text.find_first_not_of(" \t\r\n\f\v");
  size_t end = text.find_last_not_of(" \t\r\n\f\v");
  if (i == std::string::npos) return std::nullopt;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  // A sign with nothing after it is not a number.
  if (i > end) return std::nullopt;
  double value = 0;
  for (; i <= end; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // The cap at each digit keeps the value finite however long the text is. A decimal point is
    // not a digit, so "60.5" is refused as a whole.
    value = std::min(value * 10 + (text[i] - '0'), 1e9);
  }
  return negative ? -value : value;
}

// The limits are compared as doubles before the cast, because converting a double that does not
// fit into int is undefined.
int clamp_seconds(double whole) {
  if (whole < MIN_CLIP_SECONDS) return MIN_CLIP_SECONDS;
  if (whole > MAX_CLIP_SECONDS) return MAX_CLIP_SECONDS;
  return static_cast<int>(whole);
}

// A stored clip length: nothing usable gives the default, anything else is cut to its
// whole part and clamped.
int repaired_seconds(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? clamp_seconds(1) : DEFAULT_SECONDS;
  if (v.is_number()) {
    double d = v.get<double>();
    // Zero counts as unset and gives 60, but 0.5 is not zero: it is cut to 0 and clamped to
    // MIN_CLIP_SECONDS. The text "0" is clamped the same way.
    return d == 0 ? DEFAULT_SECONDS : clamp_seconds(std::trunc(d));
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return DEFAULT_SECONDS;
    if (auto n = parse_whole_text(s)) return clamp_seconds(*n);
  }
  return DEFAULT_SECONDS;
}

// A new clip length given to set(): it must be a whole number or convertible to one.
int changed_seconds(const Json& v) {
  // Here false and 0 are not taken as unset, as they are at load, but clamped to MIN_CLIP_SECONDS.
  if (v.is_boolean()) return clamp_seconds(v.get<bool>() ? 1 : 0);
  if (v.is_number()) return clamp_seconds(std::trunc(v.get<double>()));
  if (v.is_string())
    if (auto n = parse_whole_text(v.get_ref<const std::string&>())) return clamp_seconds(*n);
  throw std::invalid_argument("seconds must be a whole number, not " + dump_line(v));
}

// A hand-edited file in a legacy 8-bit encoding is read as Latin-1 rather than thrown away.
std::string latin1_to_utf8(const std::string& text) {
  std::u32string cps;
  cps.reserve(text.size());
  // A Latin-1 byte is its own code point: 0xE9 becomes U+00E9. Going through unsigned char keeps
  // bytes from 0x80 up from turning negative first.
  for (unsigned char c : text) cps.push_back(c);
  return encode_utf8(cps);
}

// Returns an object or null, whatever went wrong, so the constructor needs a single test.
Json read_settings_file(const fs::path& path) {
  std::string text;
  try {
    // Missing, too large or not a regular file: the defaults.
    text = read_small_file(path_utf8(path));
  } catch (const std::exception&) {
    return Json();
  }
  // Has to come before the parse, since JSON text is expected to be UTF-8.
  if (!valid_utf8(text)) text = latin1_to_utf8(text);
  Json parsed = parse_json_or_discarded(text);
  return parsed.is_object() ? parsed : Json();
}

// Writes the settings to "{path}.tmp", created for its owner only, and moves that over `path`.
void write_private_file(const fs::path& path, const std::string& text) {
  DurableWriteOptions options;
  options.owner_only = true;
  try {
    write_file_durably(path_utf8(path), text, options);
  } catch (const DurableWriteError& e) {
    // A failed move is reported with both the temporary file and the target, other failures with
    // one path. Either way callers see only filesystem_error.
    if (e.step() == DurableWriteError::Step::replace)
      throw fs::filesystem_error("cannot rename", utf8_path(e.path() + options.temp_suffix),
                                 path, e.code());
    throw fs::filesystem_error("cannot write the settings", utf8_path(e.path()), e.code());
  }
}

}  // namespace

// Splits the text into pieces, sorts them into modifiers and keys, then builds both forms. For
// "shift-Control+pgup" the pieces are "shift", "control" and "page_up", which give the combination
// "<ctrl>+<shift>+<page_up>" and the label "Ctrl+Shift+Page Up".
Hotkey parse_hotkey(std::string_view text) {
  std::string t(text);
  // "-" separates like "+", so neither can be the key itself: "Ctrl+-" leaves only "ctrl" and is
  // refused for having no key.
  std::replace(t.begin(), t.end(), '-', '+');

  std::vector<std::string> pieces;
  for (const std::string& raw : split(t, '+')) {
    std::string p = normalise_piece(raw);
    if (!p.empty()) pieces.push_back(std::move(p));
  }
  if (pieces.empty()) throw HotkeyError("empty hotkey");

  std::vector<std::string_view> mods;
  std::vector<std::string> keys;
  for (const std::string& piece : pieces) {
    std::string name = strip_brackets(piece);
    auto mod =
        std::find_if(MODS.begin(), MODS.end(), [&](const auto& m) { return m.first == name; });
    if (mod == MODS.end()) {
      keys.push_back(std::move(name));
    } else if (std::find(mods.begin(), mods.end(), mod->second) == mods.end()) {
      // A modifier counts once even under two names: "Ctrl+Control+C" equals "Ctrl+C".
      mods.push_back(mod->second);
    }
  }
  if (keys.size() != 1) throw HotkeyError("use modifiers plus exactly one key, e.g. Ctrl+Shift+C");

  const std::string& key = keys[0];
  const bool single = is_single_printable(key);
  if (!single && !is_named(key)) throw HotkeyError("unknown key '" + key + "'");
  if (mods.empty() && !is_f_key(key))
    throw HotkeyError("add Ctrl, Alt or Shift (only F-keys work alone)");

  Hotkey out;
  // Going through MOD_ORDER, not the typed order, gives the same keys the same combination text.
  // The checks for clashing hotkeys compare these texts and depend on it.
  for (size_t i = 0; i < MOD_ORDER.size(); ++i) {
    if (std::find(mods.begin(), mods.end(), MOD_ORDER[i]) == mods.end()) continue;
    out.combination += "<" + std::string(MOD_ORDER[i]) + ">+";
    out.label += std::string(MOD_LABELS[i]) + "+";
  }
  out.combination += single ? key : "<" + key + ">";
  // The label is what set() stores and what is parsed at the next load, so it has to read back as
  // the same key: "Page Up" becomes "page_up" again.
  out.label += single ? upper(key) : named_label(key);
  return out;
}

// Works without the lock, as no other thread can hold the object yet. Keys unknown to DEFAULTS are
// taken over too and so survive the next save.
Settings::Settings(fs::path path) : path_(std::move(path)), data_(DEFAULTS) {
  Json stored = read_settings_file(path_);
  if (stored.is_object())
    for (auto it = stored.begin(); it != stored.end(); ++it) data_[it.key()] = it.value();

  data_["seconds"] = repaired_seconds(data_["seconds"]);

  const Json& hotkey = data_["hotkey"];
  bool usable = false;
  if (hotkey.is_string()) {
    try {
      parse_hotkey(hotkey.get_ref<const std::string&>());
      usable = true;
    } catch (const HotkeyError&) {
    }
  }
  // Has to be settled before the loop below, which compares the length hotkeys with it. If the
  // main hotkey is broken and "hotkey_60" holds Ctrl+Shift+C, the default takes those keys and
  // "hotkey_60" is dropped.
  if (!usable) data_["hotkey"] = DEFAULT_HOTKEY;

  // Length hotkeys that cannot be used, or whose keys an earlier hotkey holds, are dropped.
  std::vector<std::string> taken;
  for (const auto& [key, seconds] : hotkey_keys()) {
    auto it = data_.find(key);
    if (it == data_.end() || (seconds != 0 && no_hotkey(*it))) continue;
    const std::optional<std::string> combination = combination_of(*it);
    if (seconds != 0 &&
        (!combination || std::find(taken.begin(), taken.end(), *combination) != taken.end())) {
      // Erasing makes `it` invalid, so the loop moves on at once. The file keeps the entry until
      // the next save.
      data_.erase(key);
      continue;
    }
    if (combination) taken.push_back(*combination);
  }
}

// Returns by value because a reference into data_ would outlive the lock.
Json Settings::operator[](const std::string& key) const {
  std::lock_guard lock(mutex_);
  if (auto it = data_.find(key); it != data_.end()) return *it;
  if (auto it = DEFAULTS.find(key); it != DEFAULTS.end()) return *it;
  return Json();
}

Json Settings::data() const {
  std::lock_guard lock(mutex_);
  return data_;
}

// Wraps the pair in an object and hands it to the other overload, so both follow the same checks.
void Settings::set(const std::string& key, Json value) {
  Json changes = Json::object();
  changes[key] = std::move(value);
  set(changes);
}

// Normalises a copy first, then takes the lock, looks for clashes, stores and saves. An exception
// before the storing loop leaves data_ as it was.
void Settings::set(const Json& changes) {
  if (!changes.is_object()) throw std::invalid_argument("settings changes must be a JSON object");
  Json checked = changes;
  if (auto it = checked.find("hotkey"); it != checked.end()) {
    // The main hotkey can be replaced but not removed, unlike the length hotkeys below.
    if (it->is_null()) throw HotkeyError("empty hotkey");
    if (!it->is_string()) throw HotkeyError("the hotkey must be text");
    *it = parse_hotkey(it->get_ref<const std::string&>()).label;
  }
  for (int seconds : CLIP_LENGTHS) {
    auto it = checked.find(length_hotkey_key(seconds));
    if (it == checked.end() || no_hotkey(*it)) continue;
    if (!it->is_string()) throw HotkeyError("the hotkey must be text");
    *it = parse_hotkey(it->get_ref<const std::string&>()).label;
  }
  if (auto it = checked.find("seconds"); it != checked.end()) *it = changed_seconds(*it);

  // Held from the clash check to the end of the save. Otherwise two threads could each pass the
  // check and then store the same keys.
  std::lock_guard lock(mutex_);
  // No two hotkeys with the same keys, as they would be once changed; the refusal names the
  // changed one and what the other does.
  struct Held {
    int seconds;
    std::string label, combination;
    bool changed;
  };
  std::vector<Held> held;
  for (const auto& [key, seconds] : hotkey_keys()) {
    const auto change = checked.find(key);
    const bool changed = change != checked.end();
    const auto stored = data_.find(key);
    if (!changed && stored == data_.end()) continue;
    // The new value counts wherever there is one, so two hotkeys can swap keys in one call
    // although each clashes with the other's old value.
    const Json& value = changed ? *change : *stored;
    if (seconds != 0 && no_hotkey(value)) continue;
    const std::optional<std::string> combination = combination_of(value);
    if (!combination) continue;
    for (const Held& other : held) {
      // A pair in which neither side is changed cannot make this call fail.
      if (other.combination != *combination || (!changed && !other.changed)) continue;
      // Either side may be the changed one. With "hotkey_60" stored as Alt+F9, setting "hotkey" to
      // the same keys meets the clash when the loop reaches "hotkey_60", and the message is
      // "Alt+F9 is already used for 60 s clips".
      const std::string& label = changed ? value.get_ref<const std::string&>() : other.label;
      throw HotkeyError(label + " is already used for " +
                        hotkey_use(changed ? other.seconds : seconds));
    }
    held.push_back({seconds, value.get<std::string>(), *combination, changed});
  }
  for (auto it = checked.begin(); it != checked.end(); ++it) {
    const bool length_key = std::any_of(CLIP_LENGTHS.begin(), CLIP_LENGTHS.end(),
                                        [&](int n) { return length_hotkey_key(n) == it.key(); });
    // Null or "" removes only a length hotkey; for a key such as "save_dir" the value is stored as
    // given.
    if (length_key && no_hotkey(it.value())) {
      data_.erase(it.key());
      continue;
    }
    data_[it.key()] = it.value();
  }
  save_locked();
}

void Settings::save() {
  std::lock_guard lock(mutex_);
  save_locked();
}

// The caller must hold mutex_. set() uses this and not save(), because a std::mutex must not be
// locked twice by one thread. Readers wait while the file is written.
void Settings::save_locked() {
  // A bare file name has no parent, and there is nothing to create.
  if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
  write_private_file(path_, dump_indented(data_, 2, TEXT_LINE_END));
}

std::string length_hotkey_key(int seconds) {
  return "hotkey_" + std::to_string(seconds);
}

// Each value is read under its own lock, so a change made by another thread can fall between two
// reads.
std::vector<HotkeySetting> hotkey_settings(const Settings& s) {
  std::vector<HotkeySetting> out;
  for (const auto& [key, seconds] : hotkey_keys()) {
    const Json v = s[key];
    if (!v.is_string() || (seconds != 0 && no_hotkey(v))) continue;
    try {
      out.push_back({key, seconds, parse_hotkey(v.get_ref<const std::string&>())});
    } catch (const HotkeyError&) {
      // Kept out at load and at every change; nothing to bind.
    }
  }
  return out;
}

int setting_int(const Settings& s, const std::string& key, int fallback) {
  const Json v = s[key];
  // Tested first because is_number_integer is true for unsigned numbers too, and one above the
  // range of long long would not survive that conversion.
  if (v.is_number_unsigned()) {
    const auto n = v.get<unsigned long long>();
    return n <= static_cast<unsigned long long>(INT_MAX) ? static_cast<int>(n) : fallback;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<long long>();
    return n >= 0 && n <= INT_MAX ? static_cast<int>(n) : fallback;
  }
  if (v.is_number_float()) {
    // Checked before the conversion, which is undefined for a value out of range (or NaN).
    const double d = std::trunc(v.get<double>());
    // 4455.9 gives 4455, and -0.5 is cut to zero and so gives 0, not the fallback.
    return d >= 0 && d <= INT_MAX ? static_cast<int>(d) : fallback;
  }
  return fallback;
}

std::string setting_text(const Settings& s, const std::string& key) {
  const Json v = s[key];
  return v.is_string() ? v.get<std::string>() : std::string();
}

void apply_encoding_priority(const Settings& s) {
  const Json v = s["low_priority_encoding"];
  // A value of another type, such as 0 or the text "false", leaves low priority on.
  set_low_priority_encoding(!(v.is_boolean() && !v.get<bool>()));
}

}  // namespace vextrel::desktop
