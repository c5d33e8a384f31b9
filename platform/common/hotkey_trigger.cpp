// A combination in the trigger syntax of desktop shortcuts portals: no system call, the same
// text on every system.
#include <cstdio>
#include <string_view>

#include "vextrel_platform/hotkey.h"

namespace vextrel {
namespace {

// XKB keysym names of the named keys.
std::string named_key(const std::string& name) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"up", "Up"},         {"down", "Down"},         {"left", "Left"},
      {"right", "Right"},   {"home", "Home"},         {"end", "End"},
      {"page_up", "Page_Up"}, {"page_down", "Page_Down"}, {"insert", "Insert"},
      {"delete", "Delete"}, {"backspace", "BackSpace"}, {"tab", "Tab"},
      {"enter", "Return"},  {"space", "space"},       {"pause", "Pause"},
      {"scroll_lock", "Scroll_Lock"}, {"print_screen", "Print"}, {"esc", "Escape"},
  };
  for (const auto& [ours, xkb] : table)
    if (name == ours) return std::string(xkb);
  if (name.size() > 1 && name[0] == 'f') return "F" + name.substr(1);
  return name;
}

// XKB keysym names of the printable ASCII characters that are not letters or digits, from
// the space (0x20) on.
constexpr std::string_view PUNCTUATION[] = {
    "space",        "exclam",      "quotedbl",     "numbersign", "dollar",     "percent",
    "ampersand",    "apostrophe",  "parenleft",    "parenright", "asterisk",   "plus",
    "comma",        "minus",       "period",       "slash"};
constexpr std::string_view PUNCTUATION_2[] = {"colon", "semicolon", "less",    "equal",
                                              "greater", "question", "at"};
constexpr std::string_view PUNCTUATION_3[] = {"bracketleft", "backslash",  "bracketright",
                                              "asciicircum", "underscore", "grave"};
constexpr std::string_view PUNCTUATION_4[] = {"braceleft", "bar", "braceright", "asciitilde"};

std::string character_key(const std::string& key) {
  const auto* b = reinterpret_cast<const unsigned char*>(key.data());
  if (key.empty()) return key;
  if (b[0] < 0x80) {
    const char c = static_cast<char>(b[0]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      return std::string(1, c);
    if (c >= 0x20 && c <= 0x2f) return std::string(PUNCTUATION[c - 0x20]);
    if (c >= 0x3a && c <= 0x40) return std::string(PUNCTUATION_2[c - 0x3a]);
    if (c >= 0x5b && c <= 0x60) return std::string(PUNCTUATION_3[c - 0x5b]);
    if (c >= 0x7b && c <= 0x7e) return std::string(PUNCTUATION_4[c - 0x7b]);
    return key;
  }
  // Any other character by its code point, which XKB reads as "U" and four or more hex
  // digits.
  const int extra = b[0] >= 0xf0 ? 3 : b[0] >= 0xe0 ? 2 : 1;
  char32_t cp = b[0] & (0x3f >> extra);
  for (int i = 1; i <= extra && i < static_cast<int>(key.size()); ++i) cp = (cp << 6) | (b[i] & 0x3f);
  char text[16];
  std::snprintf(text, sizeof text, "U%04X", static_cast<unsigned>(cp));
  return text;
}

}  // namespace

std::string xdg_shortcut_trigger(const HotkeyCombination& combination) {
  std::string out;
  if (combination.ctrl) out += "CTRL+";
  if (combination.alt) out += "ALT+";
  if (combination.shift) out += "SHIFT+";
  if (combination.cmd) out += "LOGO+";
  return out + (combination.named ? named_key(combination.key) : character_key(combination.key));
}

}  // namespace vextrel
